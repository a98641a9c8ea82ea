#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "upload_core/decide_upload.h"
#include "upload_core/decision_types.h"
#include "upload_core/ingest_client.h"

namespace quorbel::upload {

// What the part sender reaches the outside through. Called from the sender's
// worker threads; putPart and sleep may run on up to three at once, the other
// two one call at a time.
struct PartSenderPorts {
  // Sends the part's bytes, which start at `offset` of the recording; the HTTP
  // status, or 0 when nothing was sent or no HTTP reply came.
  std::function<std::int64_t(const GrantPart& part, std::int64_t offset)> putPart;
  // Waits before a retry; 0 or less returns at once.
  std::function<void(std::int64_t seconds)> sleep;
  // Records an acknowledged part; true when it was newly recorded.
  std::function<bool(std::int64_t part, std::int64_t size)> onPartSent;
  std::function<void(const std::string& message)> onDefect;
  // Once requested, no part starts and no retry follows; parts in flight end
  // as their transfers do.
  std::stop_token stop;
};

// Why the sending ended.
struct PartStop {
  enum class Kind { unexpected, allPartsSent, regrant, restart };
  Kind kind = Kind::unexpected;
  std::int64_t status = 0;  // with unexpected
  std::string error;        // with unexpected

  static PartStop unexpected(std::int64_t status, std::string error) {
    return {Kind::unexpected, status, std::move(error)};
  }
  static PartStop allPartsSent() { return {Kind::allPartsSent, 0, {}}; }
  static PartStop regrant() { return {Kind::regrant, 0, {}}; }
  static PartStop restart() { return {Kind::restart, 0, {}}; }
  bool operator==(const PartStop&) const = default;
};

// What one call of the sender achieved.
struct PartRun {
  PartStop stop;
  std::vector<std::int64_t> sentParts;  // acknowledged with 200, in arrival order
  std::int64_t sentBytes = 0;
  std::int64_t freshParts = 0;  // of those, newly recorded by onPartSent

  bool operator==(const PartRun&) const = default;
};

// Sends the parts of one grant in ascending order, at most three at once,
// consulting `decide` for every reply and, before every attempt whose links
// are about to expire, for the near expiry. Ends when the machine says the
// parts are done or the grant must be renewed or restarted, or the ports'
// stop is requested; parts in flight always finish first. Never throws.
PartRun sendParts(std::vector<GrantPart> parts, std::int64_t partSize,
                  const UploadJournal& journal,
                  const std::function<std::int64_t()>& linksExpireInSec,
                  const PartSenderPorts& ports, const DecideUploadFn& decide = decideUpload);

}  // namespace quorbel::upload
