#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/loopback_server.h"

namespace quorbel::test {

// One item of an envelope as the tracker received it.
struct TrackerItem {
  std::string type;          // "event", "transaction", ...
  nlohmann::json envelope;   // the envelope's header
  nlohmann::json payload;    // the item's JSON
  std::string raw;           // the whole request body, for leak checks
};

// An error tracker on 127.0.0.1 that takes envelopes the way the hosted
// service does: POST /api/<project>/envelope/ with the key in X-Sentry-Auth.
// Requests with a wrong key or a malformed envelope are answered 401 / 400
// and kept out of `items`; a body longer than kMaxEnvelopeBytes is refused
// (413) before it is read.
class FakeErrorTracker {
 public:
  // Far above any envelope the application sends (no attachments; events,
  // transactions and crash reports with their breadcrumbs stay well under
  // 1 MiB).
  static constexpr std::size_t kMaxEnvelopeBytes = std::size_t{4} << 20;

  FakeErrorTracker();

  // "http://<key>@127.0.0.1:<port>/<project>"
  std::string dsn() const;
  const std::string& publicKey() const { return key_; }

  // The status accepted envelopes get; 200 unless changed.
  void answerWith(int status);

  std::vector<TrackerItem> items() const;
  std::vector<TrackerItem> itemsOfType(const std::string& type) const;
  std::size_t rejectedCount() const;
  // Every request body received with the tracker's key, accepted or not; one
  // without the key is never kept.
  std::string allBodies() const;

  // Waits (on a condition) until at least `count` items arrived.
  bool waitForItems(std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Splits an envelope into its items; nothing when it is malformed.
  static std::optional<std::vector<TrackerItem>> parseEnvelope(const std::string& body);

  LoopbackServer& server() { return server_; }

 private:
  ScriptedResponse receive(const RecordedRequest& request);

  std::string key_ = "0123456789abcdef0123456789abcdef";
  std::string project_ = "42";
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<TrackerItem> items_;
  std::size_t rejected_ = 0;
  std::string bodies_;
  int status_ = 200;
  // Last: a request it still holds answers from the state above, so the
  // server stops before that goes.
  LoopbackServer server_;
};

}  // namespace quorbel::test
