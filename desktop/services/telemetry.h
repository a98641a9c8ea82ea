#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace quorbel {

namespace platform {
class Clock;
class UserDefaults;
class BundleInfo;
}  // namespace platform

class RecordingsStoreView;
class TelemetryTransaction;

// The application's only front to the error reporter. Every operation is
// silent while reporting is off, never throws, and may be called from any
// thread. Texts are scrubbed of secrets and rate-gated before they leave.
class Telemetry {
 public:
  using Extra = nlohmann::json;  // an object; empty when the caller has none
  enum class Level { info, warning, error };

  Telemetry() = delete;

  // What telemetry reads from the rest of the application. Pointers are not
  // owned and must outlive every telemetry call; null picks the default.
  struct Environment {
    platform::Clock* clock = nullptr;              // the system clock
    platform::UserDefaults* defaults = nullptr;    // the standard user defaults
    const platform::BundleInfo* bundle = nullptr;  // the running copy's info
    RecordingsStoreView* store = nullptr;          // an empty queue
    // The permission states last recorded by the permissions model.
    std::function<std::map<std::string, std::string>()> permissions;
    // The audio-capture authorisation: "not_determined", "restricted",
    // "denied", "authorized" or "unknown".
    std::function<std::string()> microphoneAuthorization;
    // Where a crash leaves its report for the next start; empty picks
    // $XDG_STATE_HOME/quorbel/crashes.
    std::filesystem::path crashFolder;
    // Started with command-line arguments (a diagnostic mode).
    bool diagnosticMode = false;
  };

  // Replaces the environment and returns telemetry to its launch state:
  // reporting off (the reporter closed), gate, counters and browser facts
  // empty. The application calls it once before `start`; tests between cases.
  static void install(Environment environment);

  static bool enabled();

  // Reads the configuration and, when reporting is allowed, starts the
  // reporter and sets `enabled`. A pending crash report is sent now.
  static void start();
  // Clears `enabled` and closes the reporter (the user switched it off).
  static void stop();
  // Waits up to `seconds` for what was reported to leave; false on time-out.
  static bool flush(double seconds);
  // The application is quitting: every flush from now on, and the
  // reporter's close at exit, end within `seconds` from now all together,
  // whatever the tracker does; a report still in flight then is cut short.
  static void quitWithin(double seconds);

  static void identify(const std::optional<std::string>& accountID, bool loggedIn);
  // The per-installation identifier, created on first use.
  static std::string deviceID();

  static void event(const std::string& message, const std::string& op,
                    const std::optional<std::string>& dedup = std::nullopt,
                    const Extra& extra = Extra::object());
  static void warn(const std::string& message, const std::string& op,
                   const std::optional<std::string>& dedup = std::nullopt,
                   const Extra& extra = Extra::object());
  static void critical(const std::string& message, const std::string& op,
                       const std::optional<std::string>& dedup = std::nullopt,
                       const Extra& extra = Extra::object());
  // Reports a caught error value; only its scrubbed text leaves the process.
  static void error(const std::exception& error, const std::string& op,
                    const Extra& extra = Extra::object());
  static void crumb(const std::string& message, const std::string& category,
                    Level level = Level::info, const Extra& data = Extra::object());

  // Runs `body` inside a performance transaction and returns its value; an
  // exception is recorded on the transaction and rethrown unchanged.
  template <class Body>
  static std::invoke_result_t<Body&> measure(const std::string& name, const std::string& op,
                                             const Extra& data, Body&& body);

  struct GateResult {
    bool ok = false;
    int suppressed = 0;
  };
  // The shared rate gate, on the monotonic clock.
  static GateResult allow(const std::string& key, double interval);
  static int throttleSelfCheck(int n);
  static std::optional<std::string> infoString(const std::string& key);

  // Scrubbing: the home folder becomes "~", token-like text "[скрыто]", and
  // the text is cut to `limit` user-perceived characters plus "…".
  static std::string sanitize(std::string_view text, std::size_t limit);
  // Blanks the values of secret-bearing keys at any depth and sanitises
  // every text value to 500 characters.
  static Extra redact(const Extra& dictionary);
  // The reporter's hooks: the finished event and each breadcrumb.
  static Extra scrubEvent(Extra event);
  static Extra scrubBreadcrumb(Extra breadcrumb);

  // The five context sections attached to every report, and their tags.
  static Extra contextSnapshot();
  static std::map<std::string, std::string> contextTags(const Extra& sections);
  // The hourly counters event.
  static void heartbeat();
  static std::string osVersion();

  // Process-lifetime counters, sent in the heartbeat.
  struct Stats {
    enum class Counter {
      polls,
      callsDetected,
      recordingsKept,
      recordingsDropped,
      uploadsOK,
      uploadsFailed,
      dictationsCut,
      notCall,
      ctxMissed,
      siteQuestions,
    };
    static void bump(Counter counter);
    static Extra snapshot();
  };

  // The last browser-context facts, attached to every report.
  struct BrowserCtx {
    struct Values {
      std::string source = "none";
      std::string siteKind = "none";
      std::string browser;
      std::string version;
      std::string ax = "not_asked";
      int siteDecisions = 0;
    };
    static void update(const std::function<void(Values&)>& change);
    static Extra snapshot();
  };

 private:
  static void report(const char* level, const std::string& op, const std::exception* error,
                     const std::string* message, const Extra& extra,
                     const std::optional<std::string>& dedup);
  static std::shared_ptr<TelemetryTransaction> beginMeasure(const std::string& name,
                                                            const std::string& op,
                                                            const Extra& data);
  static void endMeasure(const std::shared_ptr<TelemetryTransaction>& transaction,
                         const std::string* errorText);
};

template <class Body>
std::invoke_result_t<Body&> Telemetry::measure(const std::string& name, const std::string& op,
                                               const Extra& data, Body&& body) {
  auto transaction = beginMeasure(name, op, data);
  if (!transaction) return body();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      endMeasure(transaction, nullptr);
    } else {
      auto value = body();
      endMeasure(transaction, nullptr);
      return value;
    }
  } catch (const std::exception& e) {
    const std::string text = e.what();
    endMeasure(transaction, &text);
    throw;
  } catch (...) {
    const std::string text = "unknown error";
    endMeasure(transaction, &text);
    throw;
  }
}

}  // namespace quorbel
