#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/capture/capture_engine.h"
#include "desktop/detection/mic_monitor.h"
#include "desktop/services/account.h"
#include "desktop/services/app_settings.h"
#include "desktop/services/keychain.h"
#include "desktop/services/telemetry.h"
#include "desktop/shell/app_delegate.h"
#include "desktop/shell/recording_alerts.h"
#include "desktop/shell/recording_shell_ui.h"
#include "platform/defaults/memory_defaults.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/webauth/sim_web_auth.h"
#include "platform/workspace/bundle_info.h"
#include "platform/workspace/login_item.h"
#include "platform/workspace/system_events.h"
#include "tests/desktop/capture_engine/sim_call.h"
#include "tools/devserver/dev_server.h"

namespace quorbel::test {

class FakeLoginItem final : public platform::LoginItem {
 public:
  void registerItem() override { registered = true; }
  void unregisterItem() override { registered = false; }
  bool isRegistered() const override { return registered; }
  bool registered = false;
};

// The tray application's delegate in virtual time: the simulated call
// machine (its call process, "us.zoom.xos", holds nothing until told), the
// real decision core, a real capture engine and store, an account on the dev
// server, and the dev server's error tracker receiving telemetry.
class ShellFixture : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "me@quorbel.example";
  static constexpr const char* kPassword = "correct horse";

  ShellFixture();
  ~ShellFixture() override;

  void makeApp();
  void launch();
  // Signs in at the dev server and leaves the tokens in the keychain.
  void storeSignIn();
  // The call process takes or lets go of the microphone.
  void holdMicrophone(bool on);
  // Runs the virtual loop `seconds`, polling as the timer does.
  // Advances virtual time a poll's half at a time; after each step the
  // running capture's writer has taken every chunk handed to it, so what the
  // poll reads of the file never lags behind the clock on a busy machine.
  void run(double seconds);
  // Runs until worker results are back (real HTTP on the loop's thread).
  bool settle(const std::function<bool()>& done);

  // Telemetry that reached the tracker: events with their op.
  std::vector<nlohmann::json> events();
  const nlohmann::json* eventWithOp(const std::vector<nlohmann::json>& all, const std::string& op);
  std::vector<std::string> queued() const;

  SimCall call;
  TempDir home;
  devserver::DevServer server{{home / "server", kEmail, kPassword}};
  platform::ManualQueue worker{call.loop};
  Keychain keychain{std::make_unique<platform::MemoryKeychain>()};
  platform::SimWebAuth web{call.loop};
  std::unique_ptr<Account> account;
  platform::MemoryDefaults defaults;
  FakeLoginItem loginItem;
  AppSettings settings{defaults, loginItem};
  RecordingShellUi ui;
  // When set, the delegate works with this interface instead of the recorder.
  ShellUi* shellUi = nullptr;
  std::vector<std::pair<std::string, std::string>> notices;
  RecordingAlerts alerts{defaults,
                         [this](const std::string& t, const std::string& b) { notices.emplace_back(t, b); },
                         [this] { return call.clock.now(); }};
  platform::SimSystemEvents systemEvents;
  std::unique_ptr<platform::JsonBundleInfo> bundle;
  platform::MemoryDefaults telemetryDefaults;
  MicMonitor monitor;
  int flushes = 0;
  int networkWatches = 0;
  std::vector<std::filesystem::path> heldNotCall;
  // When set, the delegate reads the audio server through this instead of
  // the simulated world itself.
  platform::AudioHal* hal = nullptr;
  // Last changes to the services before the delegate is made.
  std::function<void(ShellServices&)> configure;
  std::unique_ptr<AppDelegate> app;
};

}  // namespace quorbel::test
