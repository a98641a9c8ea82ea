#include "tests/desktop/capture/report_log.h"

namespace quorbel::test {

CaptureReports ReportLog::reports() {
  auto add = [this](Entry e) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(e));
  };
  return {
      [add](const std::string& message, const std::string& op, const nlohmann::json& extra) {
        add({"warn", message, op, extra});
      },
      [add](const std::exception& error, const std::string& op, const nlohmann::json& extra) {
        add({"error", error.what(), op, extra});
      },
      [add](const std::string& message, const std::string& category, const nlohmann::json& data) {
        add({"crumb", message, category, data});
      },
  };
}

std::vector<ReportLog::Entry> ReportLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<ReportLog::Entry> ReportLog::withOp(const std::string& op) const {
  std::vector<Entry> out;
  for (auto& e : entries()) {
    if (e.kind != "crumb" && e.op == op) out.push_back(e);
  }
  return out;
}

std::vector<ReportLog::Entry> ReportLog::crumbs(const std::string& text) const {
  std::vector<Entry> out;
  for (auto& e : entries()) {
    if (e.kind == "crumb" && e.text == text) out.push_back(e);
  }
  return out;
}

}  // namespace quorbel::test
