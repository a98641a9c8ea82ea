#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/views/permissions.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/notifications/sim_user_notifications.h"
#include "platform/runloop/manual_loop.h"
#include "platform/workspace/settings_pages.h"
#include "tests/desktop/services/telemetry_fixture.h"

namespace quorbel::test {
namespace {

using Auth = platform::MicAuthorization::Status;
using Map = std::map<std::string, std::string>;
using nlohmann::json;

// The permissions model over the simulated audio world, in-memory defaults,
// a recording settings-page opener and scripted notification and trust
// answers, with telemetry going to the loopback tracker.
class PermissionsTest : public TelemetryTest {
 protected:
  void SetUp() override {
    TelemetryTest::SetUp();
    Permissions::resetSnapshot();
    make();
  }

  void make(std::optional<std::string> bundleID = "com.quorbel.desktop") {
    perms = std::make_unique<Permissions>(Permissions::Services{
        loop, world, world.micAuthorization(), defaults, pages,
        [this](std::function<void(int)> done) { done(notificationStatus); },
        [this](std::function<void()> done) {
          ++notificationRequests;
          done();
        },
        [this] { return trusted; }, [this](bool intro) { guides.push_back(intro); },
        std::move(bundleID), [this] { return audioServer; }, [this] { return accessibilityBus; }});
  }

  void await(void (Permissions::*member)(std::function<void()>)) {
    bool done = false;
    (perms.get()->*member)([&] { done = true; });
    ASSERT_TRUE(loop.runUntil([&] { return done; }));
  }

  std::vector<TrackerItem> checkEvents() {
    std::vector<TrackerItem> out;
    for (auto& e : events()) {
      if (e.payload["tags"].value("op", "") == "permission.check") out.push_back(e);
    }
    return out;
  }

  platform::ManualLoop loop{clock};
  platform::SimAudioWorld world{clock};
  platform::SimSettingsPages pages;
  int notificationStatus = 2;
  int notificationRequests = 0;
  bool trusted = false;
  bool audioServer = true;
  bool accessibilityBus = true;
  std::vector<bool> guides;
  std::unique_ptr<Permissions> perms;
};

TEST(PermState, RawValuesAndStatusCodes) {
  for (auto s : {PermState::granted, PermState::denied, PermState::notAsked, PermState::unknown}) {
    EXPECT_EQ(permStateFromRaw(rawValue(s)), s);
  }
  EXPECT_EQ(rawValue(PermState::notAsked), "not_asked");
  EXPECT_FALSE(permStateFromRaw("Granted"));
  EXPECT_FALSE(permStateFromRaw(""));
  const PermState mic[] = {PermState::notAsked, PermState::denied, PermState::denied,
                           PermState::granted, PermState::unknown};
  const PermState notes[] = {PermState::notAsked, PermState::denied, PermState::granted,
                             PermState::granted, PermState::granted, PermState::unknown};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(micPermState(i), mic[i]) << i;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(notificationPermState(i), notes[i]) << i;
  EXPECT_EQ(micPermState(-1), PermState::unknown);
  EXPECT_EQ(notificationPermState(-1), PermState::unknown);
}

TEST_F(PermissionsTest, RefreshReadsTheFourGrants) {
  struct Case {
    Auth mic;
    std::optional<json> sysSeen;  // "lastSysAudioSeen"
    bool trusted;
    std::optional<bool> prompted;  // "axPromptShown"
    int notification;
    Map expected;
    bool missing;
  };
  const auto map = [](std::string m, std::string s, std::string n, std::string a) {
    return Map{{"microphone", m}, {"system_audio", s}, {"notifications", n}, {"accessibility", a}};
  };
  const Case cases[] = {
      {Auth::authorized, json(true), true, std::nullopt, 2,
       map("granted", "granted", "granted", "granted"), false},
      // A restricted microphone reads as refused; provisional and ephemeral
      // notification grants as granted.
      {Auth::restricted, json(false), false, std::nullopt, 3,
       map("denied", "unknown", "granted", "not_asked"), true},
      {Auth::denied, std::nullopt, false, true, 4,
       map("denied", "unknown", "granted", "denied"), true},
      // A never-asked microphone counts as missing; never-asked notifications
      // and accessibility do not.
      {Auth::notDetermined, json("true"), false, false, 0,
       map("not_asked", "unknown", "not_asked", "not_asked"), true},
      {Auth::authorized, json(1), false, std::nullopt, 0,
       map("granted", "unknown", "not_asked", "not_asked"), false},
      {Auth::authorized, std::nullopt, true, true, 1,
       map("granted", "unknown", "denied", "granted"), true},
      {Auth::authorized, json(true), true, std::nullopt, 9,
       map("granted", "granted", "unknown", "granted"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.expected));
    world.setMicAuthorization(c.mic);
    defaults.remove("lastSysAudioSeen");
    if (c.sysSeen && c.sysSeen->is_boolean()) defaults.setBool("lastSysAudioSeen", c.sysSeen->get<bool>());
    if (c.sysSeen && c.sysSeen->is_string()) defaults.setString("lastSysAudioSeen", c.sysSeen->get<std::string>());
    if (c.sysSeen && c.sysSeen->is_number()) defaults.setInteger("lastSysAudioSeen", c.sysSeen->get<int>());
    defaults.remove("axPromptShown");
    if (c.prompted) defaults.setBool("axPromptShown", *c.prompted);
    trusted = c.trusted;
    notificationStatus = c.notification;
    await(&Permissions::refresh);
    EXPECT_EQ(perms->asDictionary(), c.expected);
    EXPECT_EQ(Permissions::snapshot(), c.expected);
    EXPECT_EQ(perms->somethingMissing(), c.missing);
  }
}

TEST_F(PermissionsTest, StatesStartUnknownAndAnUnchangedRefreshPublishesNothing) {
  EXPECT_TRUE(Permissions::snapshot().empty());
  EXPECT_EQ(perms->mic.get(), PermState::unknown);
  EXPECT_FALSE(perms->somethingMissing());  // unknown never counts as missing
  world.setMicAuthorization(Auth::authorized);
  await(&Permissions::refresh);
  int published = 0;
  for (auto* p : {&perms->mic, &perms->systemAudio, &perms->notifications, &perms->accessibility}) {
    p->subscribe([&](PermState) { ++published; });
  }
  await(&Permissions::refresh);
  EXPECT_EQ(published, 0);
  trusted = true;
  await(&Permissions::refresh);
  EXPECT_EQ(published, 1);
}

TEST_F(PermissionsTest, CheckAllAsksInOrderAndStopsAtTheFirstSettingsPage) {
  struct Case {
    const char* name;
    Auth mic;
    bool tapFault;
    int notification;
    bool sysSeen;
    bool trusted;
    std::vector<std::string> pages;
    int probes;  // probe taps created
    int notificationRequests;
    std::vector<bool> guides;
  };
  const Case cases[] = {
      {"microphone denied", Auth::denied, false, 0, false, false,
       {"privacy:Privacy_Microphone"}, 0, 0, {}},
      {"tap refused", Auth::authorized, true, 0, false, false,
       {"privacy:Privacy_ScreenCapture"}, 0, 0, {}},
      {"notifications denied", Auth::authorized, false, 1, false, false,
       {"notifications:com.quorbel.desktop"}, 1, 0, {}},
      // No page can start a missing service: the check goes on to the guide.
      {"no notification service", Auth::authorized, false, noNotificationServiceStatus, false,
       false, {}, 1, 0, {false}},
      {"all granted", Auth::authorized, false, 2, true, true, {}, 0, 0, {}},
      {"nothing asked yet", Auth::notDetermined, false, 0, false, false, {}, 1, 1, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startWith({{"GlitchTipDSN", tracker.dsn()}});
    const auto before = checkEvents().size();
    pages.clear();
    guides.clear();
    notificationRequests = 0;
    world.setMicAuthorization(c.mic);
    const auto tapsBefore = world.taps().size();
    if (c.tapFault) world.failNext(platform::SimAudioWorld::Call::tapCreate);
    notificationStatus = c.notification;
    defaults.setBool("lastSysAudioSeen", c.sysSeen);
    defaults.remove("axPromptShown");
    trusted = c.trusted;
    std::vector<bool> checking;
    const int sub = perms->checking.subscribe([&](bool v) { checking.push_back(v); });

    await(&Permissions::checkAll);

    perms->checking.unsubscribe(sub);
    EXPECT_EQ(checking, (std::vector<bool>{true, false}));
    EXPECT_EQ(pages.opened(), c.pages);
    EXPECT_EQ(notificationRequests, c.notificationRequests);
    EXPECT_EQ(guides, c.guides);
    const auto taps = world.taps();
    ASSERT_EQ(taps.size() - tapsBefore, static_cast<std::size_t>(c.probes));
    for (auto i = tapsBefore; i < taps.size(); ++i) {
      EXPECT_EQ(taps[i].description.name, "quorbel-permission-probe");
      EXPECT_TRUE(taps[i].description.isPrivate);
      EXPECT_TRUE(taps[i].description.exclusive);
      EXPECT_TRUE(taps[i].description.processes.empty());
    }
    EXPECT_EQ(world.liveTaps(), 0u);
    // The probe never writes the system-audio state.
    EXPECT_EQ(perms->systemAudio.get(), c.sysSeen ? PermState::granted : PermState::unknown);
    const auto reports = checkEvents();
    ASSERT_EQ(reports.size(), before + 1);
    EXPECT_EQ(reports.back().payload["extra"]["microphone"], rawValue(perms->mic.get()));
    EXPECT_EQ(reports.back().payload["extra"]["accessibility"],
              rawValue(perms->accessibility.get()));
    Telemetry::stop();
  }
}

// No audio server answers: there is nothing to allow until one runs, so the
// check sends the user to no audio page and probes nothing, and the state
// says why, until a server answers.
TEST_F(PermissionsTest, WithoutAnAudioServerTheCheckAsksNothingOfAudio) {
  audioServer = false;
  world.setMicAuthorization(Auth::denied);
  notificationStatus = 2;
  trusted = true;
  const auto tapsBefore = world.taps().size();
  await(&Permissions::checkAll);
  EXPECT_FALSE(perms->audioServer.get());
  EXPECT_TRUE(pages.opened().empty()) << "no settings page can bring a server up";
  EXPECT_EQ(world.taps().size(), tapsBefore) << "no probe tap";
  EXPECT_EQ(Permissions::snapshot().at("audio_server"), "none");

  audioServer = true;
  await(&Permissions::refresh);
  EXPECT_TRUE(perms->audioServer.get());
  EXPECT_EQ(Permissions::snapshot().count("audio_server"), 0u);
  await(&Permissions::checkAll);
  EXPECT_EQ(pages.opened(), std::vector<std::string>{"privacy:Privacy_Microphone"});
}

// No accessibility bus yet: published, and told in the snapshot, until it comes.
TEST_F(PermissionsTest, AMissingAccessibilityBusIsToldUntilItComes) {
  accessibilityBus = false;
  await(&Permissions::refresh);
  EXPECT_FALSE(perms->accessibilityBus.get());
  EXPECT_EQ(Permissions::snapshot().at("accessibility_bus"), "none");

  accessibilityBus = true;
  await(&Permissions::refresh);
  EXPECT_TRUE(perms->accessibilityBus.get());
  EXPECT_EQ(Permissions::snapshot().count("accessibility_bus"), 0u);
}

TEST_F(PermissionsTest, DeniedNotificationsWithoutAnIdentifierOpenNothing) {
  make(std::nullopt);
  world.setMicAuthorization(Auth::authorized);
  notificationStatus = 1;
  await(&Permissions::checkAll);
  EXPECT_TRUE(pages.opened().empty());
  EXPECT_TRUE(guides.empty());
  EXPECT_FALSE(perms->checking.get());
}

TEST_F(PermissionsTest, ADestroyedModelIgnoresLateAnswers) {
  std::function<void(int)> late;
  perms = std::make_unique<Permissions>(Permissions::Services{
      loop, world, world.micAuthorization(), defaults, pages,
      [&](std::function<void(int)> done) { late = std::move(done); }, nullptr,
      [] { return false; }, nullptr, std::nullopt});
  perms->refresh();
  ASSERT_TRUE(late);
  perms.reset();
  late(2);
  loop.runPending();
  EXPECT_TRUE(Permissions::snapshot().empty());
}

TEST_F(PermissionsTest, OverTheDesktopNotificationService) {
  platform::SimUserNotifications desktop(loop);
  perms = std::make_unique<Permissions>(Permissions::Services{
      loop, world, world.micAuthorization(), defaults, pages,
      Permissions::notificationStatusOf(desktop), Permissions::notificationRequestOf(desktop),
      [] { return false; }, [this](bool intro) { guides.push_back(intro); }, std::nullopt});
  world.setMicAuthorization(Auth::authorized);
  desktop.settings.authorizationStatus = platform::NotificationAuthorizationStatus::provisional;
  await(&Permissions::refresh);
  EXPECT_EQ(perms->notifications.get(), PermState::granted);

  // A request that cannot even be asked still lets the check go on.
  desktop.settings.authorizationStatus = platform::NotificationAuthorizationStatus::notDetermined;
  desktop.authorizationError = "no notification server";
  await(&Permissions::checkAll);
  EXPECT_EQ(desktop.authorizationRequests,
            std::vector<int>{platform::NotificationOption::alert |
                             platform::NotificationOption::sound});
  EXPECT_EQ(guides, std::vector<bool>{false});
  EXPECT_EQ(perms->notifications.get(), PermState::notAsked);

  // No service on the desktop at all: denied, said as such, and the check
  // still reaches the accessibility guide.
  desktop.settings = {platform::NotificationAuthorizationStatus::denied,
                      platform::NotificationSetting::disabled, false};
  guides.clear();
  await(&Permissions::checkAll);
  EXPECT_EQ(perms->notifications.get(), PermState::denied);
  EXPECT_FALSE(perms->notificationService.get());
  EXPECT_TRUE(pages.opened().empty());
  EXPECT_EQ(guides, std::vector<bool>{false});
  EXPECT_EQ(Permissions::snapshot().at("notifications"), "denied");

  // A service that starts later counts again at the next refresh.
  desktop.settings = {platform::NotificationAuthorizationStatus::authorized,
                      platform::NotificationSetting::enabled, true};
  await(&Permissions::refresh);
  EXPECT_EQ(perms->notifications.get(), PermState::granted);
  EXPECT_TRUE(perms->notificationService.get());
}

}  // namespace
}  // namespace quorbel::test
