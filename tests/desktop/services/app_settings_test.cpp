#include "desktop/services/app_settings.h"

#include <gtest/gtest.h>

#include "platform/workspace/login_item.h"
#include "tests/desktop/services/telemetry_fixture.h"

namespace quorbel::test {
namespace {

using nlohmann::json;

// A login item the system refuses to change.
class RefusingLoginItem final : public platform::LoginItem {
 public:
  int calls = 0;
  void registerItem() override {
    ++calls;
    throw platform::LoginItemError("Operation not permitted");
  }
  void unregisterItem() override { ++calls; }
  bool isRegistered() const override { return false; }
};

class AppSettingsTest : public TelemetryTest {
 protected:
  platform::XdgAutostartLoginItem autostart{dir / "autostart", "/usr/bin/quorbel"};
};

TEST_F(AppSettingsTest, ReadsStoredValuesWithTheirDefaults) {
  {
    AppSettings s(defaults, autostart);
    EXPECT_EQ(s.autoMode(), AutoMode::semi);
    EXPECT_FALSE(s.deleteAfterUpload());
    EXPECT_EQ(s.micUID(), "");
    EXPECT_TRUE(s.launchAtLogin());
    EXPECT_TRUE(s.showMenubarIcon());
    EXPECT_TRUE(s.telemetryEnabled());
    EXPECT_EQ(s.language(), "");
  }
  struct Case {
    json stored;
    AutoMode want;
  } modes[] = {{0, AutoMode::off}, {1, AutoMode::semi}, {2, AutoMode::full}, {3, AutoMode::semi},
               {-1, AutoMode::semi}, {"2", AutoMode::semi}, {true, AutoMode::semi}};
  for (const auto& c : modes) {
    defaults.remove("autoMode");
    if (c.stored.is_number_integer()) defaults.setInteger("autoMode", c.stored.get<int>());
    if (c.stored.is_string()) defaults.setString("autoMode", c.stored.get<std::string>());
    if (c.stored.is_boolean()) defaults.setBool("autoMode", c.stored.get<bool>());
    EXPECT_EQ(AppSettings(defaults, autostart).autoMode(), c.want) << c.stored.dump();
  }
  defaults.setString("deleteAfterUpload", "true");  // not a Boolean: the default holds
  defaults.setBool("launchAtLogin", false);
  defaults.setBool("showMenubarIcon", false);
  defaults.setBool("telemetryEnabled", false);
  defaults.setString("language", "de");
  defaults.setString("mic.uid", "usb-mic");
  AppSettings s(defaults, autostart);
  EXPECT_FALSE(s.deleteAfterUpload());
  EXPECT_FALSE(s.launchAtLogin());
  EXPECT_FALSE(s.showMenubarIcon());
  EXPECT_FALSE(s.telemetryEnabled());
  EXPECT_EQ(s.language(), "de");
  EXPECT_EQ(s.micUID(), "usb-mic");
}

TEST_F(AppSettingsTest, AssignmentsWriteBackAndLeaveBreadcrumbs) {
  Telemetry::start();
  AppSettings s(defaults, autostart);
  std::vector<AppSettings::Field> announced;
  auto sub = s.observe([&](AppSettings::Field f) { announced.push_back(f); });

  s.setAutoMode(AutoMode::full);
  s.setDeleteAfterUpload(true);
  s.setMicUID("");
  s.setShowMenubarIcon(false);
  s.setLanguage("");
  clock.advance(11);
  s.setLanguage("ja");
  EXPECT_EQ(defaults.integerFor("autoMode"), 2);
  EXPECT_EQ(defaults.boolFor("deleteAfterUpload"), true);
  EXPECT_EQ(defaults.stringFor("mic.uid"), "");
  EXPECT_EQ(defaults.boolFor("showMenubarIcon"), false);
  EXPECT_EQ(defaults.stringFor("language"), "ja");
  EXPECT_EQ(announced.size(), 6u);
  EXPECT_EQ(announced.front(), AppSettings::Field::autoMode);

  Telemetry::event("после настроек", "test.settings");
  const auto got = events();
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> crumbs;
  for (const auto& c : got[0].payload["breadcrumbs"]["values"]) {
    EXPECT_EQ(c["category"], "settings");
    crumbs.push_back(c["message"].get<std::string>() +
                     (c.contains("data") ? " " + c["data"]["uid"].get<std::string>() : ""));
  }
  EXPECT_EQ(crumbs, (std::vector<std::string>{"удалять локальную копию: true",
                                              "микрофон выбран вручную авто",
                                              "язык интерфейса: системный", "язык интерфейса: ja"}));
}

TEST_F(AppSettingsTest, LaunchAtLoginPutsTheAutostartEntryInPlaceAndTakesItAway) {
  AppSettings s(defaults, autostart);
  s.applyLaunchAtLogin();
  EXPECT_TRUE(std::filesystem::exists(dir / "autostart" / "com.quorbel.desktop.desktop"));
  s.setLaunchAtLogin(false);
  EXPECT_FALSE(std::filesystem::exists(dir / "autostart" / "com.quorbel.desktop.desktop"));
  EXPECT_EQ(defaults.boolFor("launchAtLogin"), false);
  s.setLaunchAtLogin(true);
  EXPECT_TRUE(std::filesystem::exists(dir / "autostart" / "com.quorbel.desktop.desktop"));
  std::filesystem::remove(dir / "autostart" / "com.quorbel.desktop.desktop");
  s.setLaunchAtLogin(true);  // the same value still writes and applies
  EXPECT_TRUE(std::filesystem::exists(dir / "autostart" / "com.quorbel.desktop.desktop"));
}

TEST_F(AppSettingsTest, ARefusedLoginItemIsReportedAndTheSettingKept) {
  Telemetry::start();
  RefusingLoginItem refusing;
  AppSettings s(defaults, refusing);
  s.setLaunchAtLogin(true);
  s.setLaunchAtLogin(true);
  EXPECT_EQ(refusing.calls, 2);
  EXPECT_TRUE(s.launchAtLogin());
  EXPECT_EQ(defaults.boolFor("launchAtLogin"), true);
  const auto got = events();
  ASSERT_EQ(got.size(), 1u);  // the second is held by the gate
  EXPECT_EQ(got[0].payload["message"]["formatted"], "не удалось изменить автозапуск при входе");
  EXPECT_EQ(got[0].payload["tags"]["op"], "settings.launch_at_login");
  EXPECT_EQ(got[0].payload["extra"]["включаем"], true);
  EXPECT_EQ(got[0].payload["extra"]["ошибка"], "Operation not permitted");
}

TEST_F(AppSettingsTest, TelemetrySwitchStartsAndStopsReporting) {
  AppSettings s(defaults, autostart);
  Telemetry::start();
  ASSERT_TRUE(Telemetry::enabled());
  s.setTelemetryEnabled(false);
  EXPECT_FALSE(Telemetry::enabled());
  Telemetry::event("молчим", "test.switch.off");
  s.setTelemetryEnabled(true);
  EXPECT_TRUE(Telemetry::enabled());
  s.setTelemetryEnabled(true);  // already on: nothing more
  EXPECT_TRUE(Telemetry::enabled());
  Telemetry::event("снова", "test.switch.on");
  const auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload["tags"]["op"], "test.switch.on");
}

}  // namespace
}  // namespace quorbel::test
