#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/services/app_settings.h"
#include "desktop/services/standard_defaults.h"
#include "desktop/services/telemetry.h"
#include "platform/defaults/memory_defaults.h"
#include "platform/runloop/clock.h"
#include "platform/workspace/bundle_info.h"
#include "platform/workspace/login_item.h"
#include "tests/support/fake_error_tracker.h"

namespace quorbel::test {

// A login item that only counts what it was asked.
class CountingLoginItem final : public platform::LoginItem {
 public:
  void registerItem() override { ++registers; }
  void unregisterItem() override { ++unregisters; }
  bool isRegistered() const override { return registers > unregisters; }
  int registers = 0;
  int unregisters = 0;
};

// Settings over in-memory defaults that count every key written, and
// telemetry reporting to a loopback tracker. With `shared`, the settings are
// the application's own (over the in-memory standard defaults of the test
// program), the ones the interface language is read from.
struct ViewServices {
  explicit ViewServices(bool shared = false)
      : own(shared ? nullptr : std::make_unique<AppSettings>(ownDefaults, loginItem)),
        defaults(shared ? standardDefaults() : ownDefaults),
        settings(shared ? AppSettings::shared() : *own) {
    writes = defaults.observe("", [this](const std::string& key) { ++written[key]; });
  }

  // Telemetry must not keep pointers into a finished test.
  ~ViewServices() {
    Telemetry::stop();
    Telemetry::install({});
  }

  void startTelemetry(platform::Clock& clock) {
    bundle = std::make_unique<platform::JsonBundleInfo>(
        nlohmann::json{{"GlitchTipDSN", tracker.dsn()}});
    Telemetry::Environment env;
    env.clock = &clock;
    env.defaults = &defaults;
    env.bundle = bundle.get();
    env.crashFolder = std::filesystem::temp_directory_path() / "quorbel-views-crashes";
    env.permissions = [] { return std::map<std::string, std::string>{}; };
    env.microphoneAuthorization = [] { return std::string("authorized"); };
    Telemetry::install(env);
    Telemetry::start();
  }

  // The tracker's events with this op, once everything reported arrived.
  std::vector<TrackerItem> eventsWithOp(const std::string& op) {
    Telemetry::flush(10);
    std::vector<TrackerItem> out;
    for (auto& e : tracker.itemsOfType("event")) {
      if (e.payload.contains("tags") && e.payload["tags"].value("op", "") == op) out.push_back(e);
    }
    return out;
  }

  int totalWrites() const {
    int n = 0;
    for (const auto& [key, count] : written) n += count;
    return n;
  }

  platform::MemoryDefaults ownDefaults;
  CountingLoginItem loginItem;
  std::unique_ptr<AppSettings> own;
  platform::UserDefaults& defaults;
  AppSettings& settings;
  FakeErrorTracker tracker;
  std::unique_ptr<platform::JsonBundleInfo> bundle;
  std::map<std::string, int> written;
  platform::UserDefaults::Subscription writes;
};

}  // namespace quorbel::test
