#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop/capture/capture_reports.h"

namespace quorbel::test {

// Keeps every report the capture code sends, for tests to look at.
class ReportLog {
 public:
  struct Entry {
    std::string kind;  // "warn", "error", "crumb"
    std::string text;  // message (warn, crumb) or error text
    std::string op;    // op (warn, error) or category (crumb)
    nlohmann::json extra;
  };

  CaptureReports reports();
  std::vector<Entry> entries() const;
  std::vector<Entry> withOp(const std::string& op) const;
  std::vector<Entry> crumbs(const std::string& text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace quorbel::test
