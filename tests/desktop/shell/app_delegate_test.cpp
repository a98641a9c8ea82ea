// The application delegate in virtual time against the real decision core,
// a real capture engine and store, and the dev server.
#include <algorithm>

#include <gmock/gmock.h>

#include "desktop/services/api_client.h"
#include "desktop/services/server_config.h"
#include "tests/desktop/shell/shell_fixture.h"

namespace quorbel::test {
namespace {

using ::testing::Contains;

class AppDelegateTest : public ShellFixture {
 protected:
  bool sawCall(const std::string& prefix) const { return !ui.callsStartingWith(prefix).empty(); }
  // Recording icon calls since the last clear.
  std::vector<std::string> icons() const { return ui.callsStartingWith("setIcon"); }
};

TEST_F(AppDelegateTest, LaunchSignedOutShowsTheIconOpensSignInAndSendsNothing) {
  launch();
  const auto& calls = ui.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "createStatusItem");
  EXPECT_EQ(calls[1], "setIcon idle");
  EXPECT_EQ(calls[2], "populate");
  EXPECT_EQ(calls[3], "registerHotkeys");
  EXPECT_TRUE(sawCall("openLogin"));
  EXPECT_THAT(calls, Contains("setStatusItemVisible true"));
  EXPECT_EQ(flushes, 0);
  EXPECT_EQ(networkWatches, 0);
  EXPECT_TRUE(app->pollTimerRunning()) << "the automatic mode is on by default";
  EXPECT_EQ(defaults.stringFor("refusalsClearedForBuild"), "1.4+57");
  const auto all = events();
  const auto* ready = eventWithOp(all, "lifecycle.ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->at("extra").value("вошёл", true), false);
}

TEST_F(AppDelegateTest, LaunchSignedInWithTheServerDownStillGetsReadyAndFlushes) {
  keychain.set("some-refresh-token", "refresh");
  keychain.set(kEmail, "email");
  // Nobody listens on the auth server's port any more.
  int deadPort = 0;
  {
    LoopbackServer gone;
    deadPort = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort);
  account = std::make_unique<Account>(Account::Services{
      call.loop, worker, call.clock, keychain,
      ApiClient(ServerConfig{dead, dead, dead, dead}, ServerConfig::session(), ServerConfig::plainSession(),
                "linux/0.1+1", home.path()),
      web, {}});
  launch();
  EXPECT_TRUE(settle([this] { return flushes >= 1; }));
  EXPECT_EQ(networkWatches, 1);
  EXPECT_FALSE(sawCall("openLogin"));
  const auto all = events();
  const auto* ready = eventWithOp(all, "lifecycle.ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->at("extra").value("вошёл", false), true);
}

TEST_F(AppDelegateTest, ACallIsRecordedThroughAGapAndKeptWhenItEnds) {
  storeSignIn();
  launch();
  ASSERT_GE(flushes, 1);
  run(3);
  EXPECT_FALSE(app->capturing()) << "nobody holds the microphone";

  // Scenario: (world change, seconds) → what the shell shows afterwards.
  holdMicrophone(true);
  run(3);
  ASSERT_TRUE(app->capturing()) << "kind 1 starts the recording";
  ASSERT_TRUE(app->currentTarget().has_value());
  EXPECT_EQ(app->currentTarget()->pid, SimCall::callPid);
  EXPECT_EQ(icons().back(), "setIcon recording");
  CaptureEngine* engine = app->engine();

  run(10);
  holdMicrophone(false);
  run(6);
  EXPECT_TRUE(app->capturing()) << "a gap holds the recording";
  EXPECT_EQ(icons().back(), "setIcon idle") << "kind 4 releases the device";
  EXPECT_TRUE(app->shellState().deviceReleased);

  holdMicrophone(true);
  run(3);
  EXPECT_EQ(app->engine(), engine) << "kind 5 resumes the same recording";
  EXPECT_EQ(icons().back(), "setIcon recording");
  EXPECT_FALSE(app->shellState().deviceReleased);

  run(8);
  holdMicrophone(false);
  run(40);
  EXPECT_FALSE(app->capturing()) << "kind 2 ends the call";
  EXPECT_FALSE(app->currentTarget().has_value());
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_TRUE(settle([this] { return flushes >= 3; })) << "a kept recording is flushed";
  EXPECT_EQ(defaults.boolFor("lastSysAudioSeen"), true);
  const auto all = events();
  const auto* verdict = eventWithOp(all, "capture.verdict");
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict->at("extra").value("причина", ""), "keep");
  EXPECT_EQ(verdict->at("extra").value("оставили", false), true);
}

TEST_F(AppDelegateTest, AStartTheStoreRefusesClimbsTheRetryLadder) {
  storeSignIn();
  call.store.env.volumeCapacity = [](const std::filesystem::path&) {
    return std::optional<DiskSpace>(DiskSpace{1 << 20, std::int64_t{1000} << 30});
  };
  launch();
  holdMicrophone(true);
  std::vector<double> waits;
  double last = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Until the next failure has scheduled its retry.
    const std::optional<double> before = app->autoRetryAt();
    for (int i = 0; i < 4000 && app->autoRetryAt() == before; ++i) run(0.7);
    ASSERT_TRUE(app->autoRetryAt().has_value()) << "attempt " << attempt;
    last = call.clock.uptime();
    waits.push_back(*app->autoRetryAt() - last);
    EXPECT_EQ(app->autoRetryStep(), attempt + 1);
    run(*app->autoRetryAt() - last - 0.7);
  }
  ASSERT_EQ(waits.size(), 5u);
  const double ladder[] = {60, 300, 900, 1800, 1800};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(waits[i], ladder[i], 0.71) << "retry " << i;
  EXPECT_FALSE(app->capturing());
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(alerts.current()->kind(), RecordingProblem::Kind::notStarted);
  EXPECT_EQ(notices.size(), 1u) << "the same refusal is told once in two hours";
}

TEST_F(AppDelegateTest, SleepJudgesTheRecordingAndACallStillOnAfterWakeIsRecordedAgain) {
  storeSignIn();
  launch();
  holdMicrophone(true);
  run(30);
  ASSERT_TRUE(app->capturing());

  systemEvents.post(platform::SystemEvents::Kind::willSleep);
  EXPECT_FALSE(app->capturing());
  EXPECT_EQ(systemEvents.sleepsLetGo, 1);
  EXPECT_EQ(defaults.boolFor("quorbel.sleptWhileRecording"), true);
  EXPECT_TRUE(app->resumeAfterWake());
  EXPECT_EQ(queued().size(), 1u) << "the closed recording was judged and kept";

  systemEvents.post(platform::SystemEvents::Kind::didWake);
  EXPECT_EQ(defaults.boolFor("quorbel.sleptWhileRecording"), false);
  EXPECT_FALSE(app->resumeAfterWake());
  run(4);
  EXPECT_TRUE(app->capturing()) << "the holder is still there: a new recording starts";
  const auto all = events();
  EXPECT_NE(eventWithOp(all, "capture.sleep_while_recording"), nullptr);
}

TEST_F(AppDelegateTest, TurningTheModeOffFinishesTheCallAndTurningItOnRecordsItAgain) {
  storeSignIn();
  launch();
  holdMicrophone(true);
  run(30);
  ASSERT_TRUE(app->capturing());
  settings.setAutoMode(AutoMode::off);
  run(1);
  EXPECT_FALSE(app->capturing());
  EXPECT_FALSE(app->pollTimerRunning());
  EXPECT_EQ(queued().size(), 1u);
  settings.setAutoMode(AutoMode::full);
  run(4);
  EXPECT_TRUE(app->capturing());
}

TEST_F(AppDelegateTest, TerminationMidRecordingJudgesItAndSaysSo) {
  storeSignIn();
  launch();
  holdMicrophone(true);
  run(30);
  ASSERT_TRUE(app->capturing());
  app->applicationWillTerminate();
  EXPECT_FALSE(app->capturing());
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_EQ(defaults.boolFor("quorbel.sleptWhileRecording"), false);
  const auto all = events();
  const auto* warning = eventWithOp(all, "capture.terminate_while_recording");
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->at("extra").value("ручная", true), false);
}

TEST_F(AppDelegateTest, AShortCallIsDiscardedWithoutANotice) {
  storeSignIn();
  launch();
  holdMicrophone(true);
  run(2.5);
  holdMicrophone(false);
  run(45);
  EXPECT_FALSE(app->capturing());
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(notices.empty());
  const auto all = events();
  const auto* verdict = eventWithOp(all, "capture.verdict");
  if (verdict != nullptr) {
    EXPECT_NE(verdict->at("extra").value("причина", ""), "keep");
  }
}

TEST_F(AppDelegateTest, ManualRecordingPauseMuteAndStop) {
  launch();
  app->startRecording();
  EXPECT_FALSE(app->capturing()) << "signed out: the sign-in window instead";
  EXPECT_EQ(ui.callsStartingWith("openLogin").size(), 2u);

  storeSignIn();
  bool loaded = false;
  account->loadStored([&] { loaded = true; });
  ASSERT_TRUE(settle([&] { return loaded; }));
  settings.setAutoMode(AutoMode::off);
  run(1);
  app->startRecording();
  ASSERT_TRUE(app->capturing());
  EXPECT_TRUE(app->shellState().captureWasManual);
  EXPECT_FALSE(app->beginCapture(std::nullopt, true)) << "one recording at a time";

  run(3);
  app->togglePause();
  EXPECT_EQ(icons().back(), "setIcon recording paused");
  app->togglePause();
  EXPECT_EQ(icons().back(), "setIcon recording");
  ui.clear();
  app->toggleMuteMyTrack();
  EXPECT_TRUE(app->engine()->ringState().muted);
  EXPECT_TRUE(ui.calls().empty()) << "muting changes neither icon nor menu";

  run(3);
  const int before = flushes;
  app->stopRecording();
  EXPECT_FALSE(app->capturing());
  EXPECT_EQ(queued().size(), 1u) << "a manual recording is kept without a verdict";
  EXPECT_TRUE(settle([&] { return flushes > before; }));
}

TEST_F(AppDelegateTest, ASecondStartShowsTheIconAndWarnsOnlyForAnotherBuild) {
  settings.setShowMenubarIcon(false);
  launch();
  run(0.1);
  EXPECT_FALSE(ui.statusItemVisible());
  app->reveal("1.4+57");
  EXPECT_TRUE(ui.statusItemVisible());
  app->reveal("");
  app->reveal("1.5+60");
  const auto all = events();
  std::size_t stale = 0;
  for (const auto& event : all) {
    if (event.contains("tags") && event["tags"].value("op", "") == "app.stale_copy_running") ++stale;
  }
  EXPECT_EQ(stale, 1u);
}

TEST(AppDelegateNames, FriendlyAppNameAndBuildStamp) {
  struct Case {
    const char* id;
    const char* name;
  };
  const Case cases[] = {
      {"us.zoom.xos", "Zoom"},          {"com.ZOOM.teams", "Zoom"},
      {"com.microsoft.teams2", "Microsoft Teams"}, {"com.cisco.webexmeetingsapp", "Webex"},
      {"com.hnc.Discord", "Discord"},   {"com.tinyspeck.slackmacgap", "Slack"},
      {"org.example.nothing", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AppDelegate::friendlyAppName(c.id), c.name) << c.id;
  EXPECT_EQ(AppDelegate::buildStamp("1.4", "57", std::nullopt), "1.4+57");
  EXPECT_EQ(AppDelegate::buildStamp("1.4", "57", std::chrono::system_clock::from_time_t(1700000000)),
            "1.4+57@1700000000");
}

}  // namespace
}  // namespace quorbel::test
