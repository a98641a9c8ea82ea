#include "desktop/upload/upload_status.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "desktop/services/telemetry.h"

namespace quorbel {

namespace fs = std::filesystem;

namespace {

bool perFile(UploadBlock block) {
  return block == UploadBlock::fileTooLarge || block == UploadBlock::notMedia;
}

bool queued(const std::vector<fs::path>& queue, const fs::path& file) {
  return std::find(queue.begin(), queue.end(), file) != queue.end();
}

}  // namespace

UploadStatus::UploadStatus(Environment environment) : env_(std::move(environment)) {
  if (!env_.blockedEvent) {
    env_.blockedEvent = [](UploadBlock block, int queuedNow) {
      Telemetry::event("отправка не идёт: сервер назвал причину", "upload.blocked", std::nullopt,
                       {{"причина", std::string(rawValue(block))}, {"в_очереди", queuedNow}});
    };
  }
}

UploadStatus::Reason UploadStatus::reasonFor(UploadBlock block,
                                             const std::optional<fs::path>& file) {
  return Reason{block, perFile(block) ? file : std::nullopt};
}

void UploadStatus::apply(const std::optional<Reason>& reason) {
  if (reason == reason_) return;
  reason_ = reason;
  if (!reason_) notified_.clear();
}

bool UploadStatus::blocked(UploadBlock block, const std::optional<fs::path>& file) {
  const Reason reason = reasonFor(block, file);
  apply(reason);
  if (!notified_.insert(reason).second) return false;
  env_.blockedEvent(block, env_.queueCount ? env_.queueCount() : 0);
  const bool trayHostMissing = env_.trayHostMissing && env_.trayHostMissing();
  if (env_.post) env_.post(UploadBlocks::title(block), UploadBlocks::body(block, trayHostMissing));
  return true;
}

void UploadStatus::succeeded(const std::optional<fs::path>& file) {
  lastSuccessAt_ = env_.clock->now();
  apply(reasonAfterSuccess(reason_, file));
}

std::optional<UploadStatus::Reason> UploadStatus::reasonAfterSuccess(
    const std::optional<Reason>& current, const std::optional<fs::path>& done) {
  if (!current || !perFile(current->block)) return std::nullopt;
  if (current->file == done) return std::nullopt;
  return current;
}

std::optional<UploadStatus::Reason> UploadStatus::reasonAfterSweep(
    const std::optional<Reason>& current, const std::vector<fs::path>& queue) {
  if (current && perFile(current->block) && current->file && !queued(queue, *current->file)) {
    return std::nullopt;
  }
  return current;
}

std::set<UploadStatus::Reason> UploadStatus::notifiedAfterSweep(
    const std::set<Reason>& notified, const std::vector<fs::path>& queue) {
  std::set<Reason> kept;
  for (const auto& r : notified) {
    if (!r.file || queued(queue, *r.file)) kept.insert(r);
  }
  return kept;
}

void UploadStatus::sweepReasons(const std::vector<fs::path>& queue) {
  notified_ = notifiedAfterSweep(notified_, queue);
  apply(reasonAfterSweep(reason_, queue));
}

bool UploadStatus::delivered(const std::string& title, const std::string& body) {
  deliveredNote_ = body;
  if (!saidDelivered_.insert(body).second) return false;
  if (env_.post) env_.post(title, body);
  return true;
}

void UploadStatus::resetDelivered() {
  saidDelivered_.clear();
  deliveredNote_.reset();
}

}  // namespace quorbel
