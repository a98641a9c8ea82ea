#include "desktop/services/telemetry.h"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <typeinfo>

#include "desktop/services/standard_defaults.h"
#include "desktop/services/telemetry_state.h"
#include "platform/defaults/user_defaults.h"
#include "platform/ids/uuid_text.h"
#include "platform/machine/machine_facts.h"
#include "platform/runloop/clock.h"
#include "platform/workspace/bundle_info.h"

namespace quorbel {

namespace telemetry_detail {

State& state() {
  static State s;
  return s;
}

namespace {

std::filesystem::path defaultCrashFolder() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / "quorbel" / "crashes";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "state" / "quorbel" /
         "crashes";
}

std::shared_ptr<const Telemetry::Environment> completed(Telemetry::Environment env) {
  if (!env.clock) env.clock = &platform::SystemClock::shared();
  if (!env.defaults) env.defaults = &standardDefaults();
  if (!env.bundle) env.bundle = &platform::BundleInfo::main();
  if (env.crashFolder.empty()) env.crashFolder = defaultCrashFolder();
  return std::make_shared<const Telemetry::Environment>(std::move(env));
}

}  // namespace

std::shared_ptr<const Telemetry::Environment> environment() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.environment) s.environment = completed({});
  return s.environment;
}

std::shared_ptr<ErrorReporter> reporter() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.reporter;
}

double uptime() { return environment()->clock->uptime(); }

}  // namespace telemetry_detail

using namespace telemetry_detail;

namespace {

constexpr double kReportInterval = 60;
constexpr double kCrumbInterval = 10;
constexpr std::size_t kMessageLimit = 500;
constexpr std::size_t kErrorTextLimit = 300;
constexpr std::size_t kTransactionErrorLimit = 200;
constexpr std::size_t kMaxBreadcrumbs = 200;

const char* levelName(Telemetry::Level level) {
  switch (level) {
    case Telemetry::Level::info: return "info";
    case Telemetry::Level::warning: return "warning";
    case Telemetry::Level::error: return "error";
  }
  return "info";
}

std::string typeName(const std::exception& e) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  return out;
}

void replaceReporter(std::shared_ptr<ErrorReporter> next) {
  std::shared_ptr<ErrorReporter> previous;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    previous = std::move(s.reporter);
    s.reporter = std::move(next);
  }
  if (previous) previous->close();
}

}  // namespace

void Telemetry::install(Environment environment) {
  State& s = state();
  s.enabled = false;
  replaceReporter(nullptr);
  {
    std::lock_guard lock(s.mutex);
    s.environment = completed(std::move(environment));
  }
  s.gate.set(TelemetryGate());
  s.stats.set(std::nullopt);
  s.browser.set(BrowserCtx::Values());
  s.queueCache.set(std::nullopt);
}

bool Telemetry::enabled() { return state().enabled.load(); }

std::optional<std::string> Telemetry::infoString(const std::string& key) {
  try {
    return environment()->bundle->string(key);
  } catch (...) {
    return std::nullopt;
  }
}

void Telemetry::start() {
  try {
    const auto env = environment();
    if (env->defaults->boolFor("telemetryEnabled") == std::optional<bool>(false)) return;
    const auto dsn = infoString("GlitchTipDSN");
    if (!dsn || dsn->empty() || dsn->rfind("__", 0) == 0) return;
    const std::string environmentName = infoString("QuorbelEnvironment").value_or("dev");
    const std::string version = infoString("CFBundleShortVersionString").value_or("0");
    const std::string build = infoString("CFBundleVersion").value_or("0");

    ReporterOptions options;
    options.dsn = *dsn;
    options.environment = environmentName;
    options.release = "quorbel-desktop@" + version + "+" + build;
    options.dist = build;
    options.sendDefaultPii = false;
    options.attachStacktrace = true;
    options.maxBreadcrumbs = kMaxBreadcrumbs;
    options.autoSessionTracking = true;
    options.tracesSampleRate = 1.0;
    options.appHangTracking = !env->diagnosticMode;
    options.beforeSend = [](nlohmann::json event) -> std::optional<nlohmann::json> {
      return scrubEvent(std::move(event));
    };
    options.beforeBreadcrumb = [](nlohmann::json crumb) -> std::optional<nlohmann::json> {
      return scrubBreadcrumb(std::move(crumb));
    };
    options.crashFolder = env->crashFolder;
    options.clock = env->clock;

    auto reporter = ErrorReporter::start(std::move(options));
    if (!reporter) return;  // an endpoint key that names no tracker
    replaceReporter(reporter);
    state().enabled = true;
    reporter->setTag("environment", environmentName);
    reporter->setTag("arch", platform::MachineFacts::architecture());
    reporter->setTag("macos", osVersion());
  } catch (...) {
  }
}

void Telemetry::stop() {
  state().enabled = false;
  try {
    replaceReporter(nullptr);
  } catch (...) {
  }
}

bool Telemetry::flush(double seconds) {
  try {
    auto r = reporter();
    if (!r) return true;
    return r->flush(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
  } catch (...) {
    return false;
  }
}

void Telemetry::quitWithin(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  if (auto r = reporter()) r->flushNoLaterThan(deadline);
}

std::string Telemetry::deviceID() {
  static std::mutex creating;
  try {
    std::lock_guard lock(creating);
    auto& defaults = *environment()->defaults;
    if (auto stored = defaults.stringFor("telemetryDeviceID")) return *stored;
    const std::string text = platform::newUuidText();
    defaults.setString("telemetryDeviceID", text);
    return text;
  } catch (...) {
    return {};
  }
}

void Telemetry::identify(const std::optional<std::string>& accountID, bool loggedIn) {
  if (!enabled()) return;
  try {
    auto r = reporter();
    if (!r) return;
    const std::string device = deviceID();
    r->setUser(loggedIn && accountID ? *accountID : device);
    r->setTag("logged_in", loggedIn ? "yes" : "no");
    r->setTag("device_id", device);
  } catch (...) {
  }
}

Telemetry::GateResult Telemetry::allow(const std::string& key, double interval) {
  try {
    const double now = uptime();
    const auto result = state().gate.with(
        [&](TelemetryGate& gate) { return gate.allow(key, interval, now); });
    return {result.ok, result.suppressed};
  } catch (...) {
    return {false, 0};
  }
}

int Telemetry::throttleSelfCheck(int n) {
  int passed = 0;
  for (int i = 0; i < n; ++i) {
    if (allow("selfcheck:throttle", kReportInterval).ok) ++passed;
  }
  return passed;
}

void Telemetry::event(const std::string& message, const std::string& op,
                      const std::optional<std::string>& dedup, const Extra& extra) {
  report("info", op, nullptr, &message, extra, dedup);
}

void Telemetry::warn(const std::string& message, const std::string& op,
                     const std::optional<std::string>& dedup, const Extra& extra) {
  report("warning", op, nullptr, &message, extra, dedup);
}

void Telemetry::critical(const std::string& message, const std::string& op,
                         const std::optional<std::string>& dedup, const Extra& extra) {
  report("error", op, nullptr, &message, extra, dedup);
}

void Telemetry::error(const std::exception& error, const std::string& op, const Extra& extra) {
  report("error", op, &error, nullptr, extra, std::nullopt);
}

void Telemetry::report(const char* level, const std::string& op, const std::exception* error,
                       const std::string* message, const Extra& extra,
                       const std::optional<std::string>& dedup) {
  if (!enabled()) return;
  try {
    const auto gate = allow("op:" + op + ":" + dedup.value_or(""), kReportInterval);
    if (!gate.ok) return;
    auto r = reporter();
    if (!r) return;

    Extra extras = redact(extra.is_object() ? extra : Extra::object());
    if (gate.suppressed >= 1) extras["подавлено_повторов"] = gate.suppressed;
    std::string errorText;
    if (error) {
      errorText = sanitize(error->what(), kErrorTextLimit);
      extras["error_text"] = errorText;
    }
    const Extra context = contextSnapshot();

    CaptureScope scope;
    scope.tags = contextTags(context);
    scope.tags["op"] = op;
    scope.extra = std::move(extras);
    scope.contexts = context;
    if (error) {
      // The error's own text may hold a server's body or an address: only
      // its scrubbed form travels, as the exception value too.
      r->captureException(typeName(*error), errorText, scope);
    } else {
      r->captureMessage(level, sanitize(message ? *message : std::string(), kMessageLimit), scope);
    }
  } catch (...) {
  }
}

void Telemetry::crumb(const std::string& message, const std::string& category, Level level,
                      const Extra& data) {
  if (!enabled()) return;
  try {
    if (!allow("crumb:" + category + ":" + message, kCrumbInterval).ok) return;
    auto r = reporter();
    if (!r) return;
    const bool hasData = data.is_object() && !data.empty();
    r->addBreadcrumb(levelName(level), category, sanitize(message, kMessageLimit),
                     hasData ? redact(data) : Extra::object());
  } catch (...) {
  }
}

std::shared_ptr<TelemetryTransaction> Telemetry::beginMeasure(const std::string& name,
                                                              const std::string& op,
                                                              const Extra& data) {
  if (!enabled()) return nullptr;
  try {
    auto r = reporter();
    if (!r) return nullptr;
    auto transaction = r->startTransaction(name, op);
    if (data.is_object()) {
      const Extra redacted = redact(data);
      for (auto& [key, value] : redacted.items()) transaction->setData(key, value);
    }
    return transaction;
  } catch (...) {
    return nullptr;
  }
}

void Telemetry::endMeasure(const std::shared_ptr<TelemetryTransaction>& transaction,
                           const std::string* errorText) {
  try {
    if (errorText) {
      transaction->setData("error", sanitize(*errorText, kTransactionErrorLimit));
      transaction->finish("internal_error");
    } else {
      transaction->finish("ok");
    }
  } catch (...) {
  }
}

}  // namespace quorbel
