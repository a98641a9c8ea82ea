#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/services/sentry_dsn.h"

namespace quorbel {

namespace platform {
class Clock;
}

class EnvelopeTransport;
class ErrorReporter;

// The options the reporter is started with.
struct ReporterOptions {
  using Hook = std::function<std::optional<nlohmann::json>(nlohmann::json)>;

  std::string dsn;
  std::string environment;
  std::string release;
  std::string dist;
  bool sendDefaultPii = false;
  bool attachStacktrace = true;
  std::size_t maxBreadcrumbs = 100;
  bool autoSessionTracking = true;
  double tracesSampleRate = 0;
  bool appHangTracking = true;
  Hook beforeSend;
  Hook beforeBreadcrumb;
  // Where crash reports wait for the next start; empty records none.
  std::filesystem::path crashFolder;
  platform::Clock* clock = nullptr;  // timestamps; the system clock when null
};

// What one capture adds to the global scope.
struct CaptureScope {
  std::map<std::string, std::string> tags;
  nlohmann::json extra = nlohmann::json::object();
  nlohmann::json contexts = nlohmann::json::object();
};

// A performance transaction, sent when finished. While it runs, events carry
// its trace so the tracker shows them inside it.
class TelemetryTransaction {
 public:
  void setData(const std::string& key, nlohmann::json value);
  // "ok" or "internal_error"; a second finish does nothing.
  void finish(const std::string& status = "ok");

 private:
  friend class ErrorReporter;
  std::weak_ptr<ErrorReporter> reporter_;
  std::string name_, op_, traceId_, spanId_;
  double startTimestamp_ = 0;
  std::mutex mutex_;
  nlohmann::json data_ = nlohmann::json::object();
  bool finished_ = false;
};

// A small client of the error tracker's envelope protocol: events,
// breadcrumbs, transactions, user and tags of a global scope, and crash
// reports left by the previous run. Safe to call from any thread.
class ErrorReporter : public std::enable_shared_from_this<ErrorReporter> {
 public:
  static constexpr const char* kClient = "quorbel.reporter/1.0";

  // Nothing when the endpoint key cannot be read. Sends the crash reports
  // waiting in the crash folder and starts recording new ones.
  static std::shared_ptr<ErrorReporter> start(ReporterOptions options);
  ~ErrorReporter();

  ErrorReporter(const ErrorReporter&) = delete;
  ErrorReporter& operator=(const ErrorReporter&) = delete;

  void setTag(const std::string& key, const std::string& value);
  void setUser(const std::string& id);

  // `level`: "info", "warning", "error" or "fatal".
  void captureMessage(const std::string& level, const std::string& message,
                      const CaptureScope& scope);
  void captureException(const std::string& type, const std::string& value,
                        const CaptureScope& scope);
  void addBreadcrumb(const std::string& level, const std::string& category,
                     const std::string& message, const nlohmann::json& data);

  std::shared_ptr<TelemetryTransaction> startTransaction(const std::string& name,
                                                         const std::string& op);

  bool flush(std::chrono::milliseconds timeout);
  // From now on every flush, and the close, end by `deadline` at the latest:
  // the reports of a quit share one budget, however many flushes it makes.
  void flushNoLaterThan(std::chrono::steady_clock::time_point deadline);
  // Flushes briefly (up to 2 s, or the deadline above), then stops the
  // transport, cutting short a report still in flight, and the crash
  // recording. Later calls do nothing.
  void close();

 private:
  ErrorReporter(ReporterOptions options, SentryDsn dsn);
  void sendPendingCrashes();
  nlohmann::json baseEvent(const std::string& level);
  void capture(nlohmann::json event, const CaptureScope& scope);
  void sendTransaction(TelemetryTransaction& transaction, const std::string& status);
  void enqueue(const nlohmann::json& item, const std::string& type,
               std::function<void(bool)> done = {});
  void refreshCrashTemplate();
  double timestamp() const;

  friend class TelemetryTransaction;

  ReporterOptions options_;
  SentryDsn dsn_;
  std::unique_ptr<EnvelopeTransport> transport_;

  // The steady time left until `deadline_` (none when unset), at most `wanted`.
  std::chrono::milliseconds budget(std::chrono::milliseconds wanted) const;

  mutable std::mutex mutex_;  // the scope below
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::map<std::string, std::string> tags_;
  std::optional<std::string> userId_;
  std::deque<nlohmann::json> breadcrumbs_;
  std::weak_ptr<TelemetryTransaction> bound_;
  bool crashRecording_ = false;
};

// 32 lower-case hexadecimal digits from a fresh random UUID.
std::string newEventId();

}  // namespace quorbel
