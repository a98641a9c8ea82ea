// The application delegate in virtual time against the real decision core,
// a real capture engine and store, and the dev server.
#include <algorithm>

#include <gmock/gmock.h>

#include "desktop/capture/file_hold.h"
#include "desktop/services/api_client.h"
#include "desktop/services/loc.h"
#include "desktop/services/server_config.h"
#include "tests/desktop/shell/shell_fixture.h"
#include "tests/support/file_size_limit.h"

namespace quorbel::test {
namespace {

using ::testing::Contains;

// The simulated world's server, telling of its changes when the test says
// so, as a server with events does; or, built not to tell, one without.
class TellingHal final : public platform::AudioHal {
 public:
  TellingHal(platform::AudioHal& world, bool tells) : world_(world), tells_(tells) {}

  void tell() {
    if (changed_) changed_();
  }
  // Reads of the process list so far: a poll each.
  int listReads() const { return listReads_; }

  bool observeProcesses(std::function<void()> changed) override {
    if (!tells_) return false;
    changed_ = std::move(changed);
    return true;
  }
  bool hasProperty(platform::AudioObjectID object, const platform::PropertyAddress& address) const override {
    return world_.hasProperty(object, address);
  }
  platform::OSStatus getPropertyDataSize(platform::AudioObjectID object, const platform::PropertyAddress& address,
                                         std::uint32_t& size) const override {
    if (object == platform::kAudioSystemObject && address.selector == platform::selector::processes) ++listReads_;
    return world_.getPropertyDataSize(object, address, size);
  }
  platform::OSStatus getPropertyData(platform::AudioObjectID object, const platform::PropertyAddress& address,
                                     std::uint32_t& size, void* data) const override {
    return world_.getPropertyData(object, address, size, data);
  }
  platform::OSStatus getPropertyString(platform::AudioObjectID object, const platform::PropertyAddress& address,
                                       std::optional<std::string>& value) const override {
    return world_.getPropertyString(object, address, value);
  }
  platform::OSStatus setPropertyData(platform::AudioObjectID object, const platform::PropertyAddress& address,
                                     std::uint32_t size, const void* data) override {
    return world_.setPropertyData(object, address, size, data);
  }
  platform::OSStatus createProcessTap(const platform::TapDescription& description,
                                      platform::AudioObjectID& tap) override {
    return world_.createProcessTap(description, tap);
  }
  platform::OSStatus destroyProcessTap(platform::AudioObjectID tap) override { return world_.destroyProcessTap(tap); }
  platform::OSStatus createAggregateDevice(const platform::AggregateDeviceDescription& description,
                                           platform::AudioObjectID& device) override {
    return world_.createAggregateDevice(description, device);
  }
  platform::OSStatus destroyAggregateDevice(platform::AudioObjectID device) override {
    return world_.destroyAggregateDevice(device);
  }
  platform::OSStatus createIOProcID(platform::AudioObjectID device, platform::AudioDeviceIOBlock block,
                                    platform::AudioDeviceIOProcID& proc) override {
    return world_.createIOProcID(device, std::move(block), proc);
  }
  platform::OSStatus destroyIOProcID(platform::AudioObjectID device, platform::AudioDeviceIOProcID proc) override {
    return world_.destroyIOProcID(device, proc);
  }
  platform::OSStatus deviceStart(platform::AudioObjectID device, platform::AudioDeviceIOProcID proc) override {
    return world_.deviceStart(device, proc);
  }
  platform::OSStatus deviceStop(platform::AudioObjectID device, platform::AudioDeviceIOProcID proc) override {
    return world_.deviceStop(device, proc);
  }

 private:
  platform::AudioHal& world_;
  const bool tells_;
  std::function<void()> changed_;
  mutable int listReads_ = 0;
};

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

TEST_F(AppDelegateTest, ACallOnWhileTheAccountLoadsIsRecordedOnceItHasLoaded) {
  storeSignIn();
  holdMicrophone(true);
  makeApp();
  app->applicationDidFinishLaunching();
  // The keychain's answer has not come back yet: the polls of those seconds
  // neither start the call nor put it on the retry ladder.
  for (int i = 0; i < 8; ++i) {
    call.clock.advance(0.7);
    app->poll();
  }
  ASSERT_FALSE(account->ready());
  EXPECT_FALSE(app->capturing());
  EXPECT_FALSE(app->autoRetryAt().has_value());
  ASSERT_TRUE(settle([this] { return account->ready() && flushes > 0; }));
  run(3);
  EXPECT_TRUE(app->capturing()) << "the call on at launch is recorded as soon as the account is read";
  run(30);
  holdMicrophone(false);
  run(40);
  EXPECT_FALSE(app->capturing());
  EXPECT_EQ(queued().size(), 1u);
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

// A manual start that cannot record says why in the user's words, never in
// the log's: with no audio server answering, and when the capture itself
// fails to come up.
TEST_F(AppDelegateTest, AManualStartThatCannotRecordSaysWhyInTheUsersLanguage) {
  struct Case {
    const char* label;
    bool server;
    bool tapFails;
    const char* title;
    const char* body;
  };
  const Case cases[] = {
      {"no audio server", false, false, "audio.noServerTitle", "audio.noServerBody"},
      {"the capture fails", true, true, "alert.captureFailed", "alert.captureFailedBody"},
  };
  bool answers = true;
  configure = [&answers](ShellServices& s) { s.audioServerAnswers = [&answers] { return answers; }; };
  storeSignIn();
  launch();
  const std::string language = AppSettings::shared().language();
  AppSettings::shared().setLanguage("de");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    answers = c.server;
    if (c.tapFails) call.world.failNext(platform::SimAudioWorld::Call::tapCreate);
    ui.clear();
    app->startRecording();
    EXPECT_FALSE(app->capturing());
    EXPECT_EQ(ui.callsStartingWith("alert"),
              std::vector<std::string>{"alert " + Loc::string(c.title) + " | " + Loc::string(c.body)});
    EXPECT_NE(Loc::string(c.body), Loc::lookup(c.body, "en")) << "in the user's language";
  }
  answers = true;
  app->startRecording();
  EXPECT_TRUE(app->capturing()) << "recorded once a server answers";
  app->stopRecording();
  AppSettings::shared().setLanguage(language);
}

// Beside the copy that records this data folder's calls, a copy without the
// lock follows a call and records none of it, automatic or by hand; once
// that copy is gone, the next call is its own.
TEST_F(AppDelegateTest, BesideTheCopyThatRecordsNothingIsRecordedTwice) {
  std::optional<std::int32_t> recorder = 4242;
  configure = [&recorder](ShellServices& s) { s.copyThatRecords = [&recorder] { return recorder; }; };
  storeSignIn();
  launch();
  holdMicrophone(true);
  run(4);
  EXPECT_FALSE(app->capturing()) << "the other copy records this call";
  EXPECT_FALSE(app->autoRetryAt().has_value()) << "no failed start to try again";
  ui.clear();
  app->startRecording();
  EXPECT_FALSE(app->capturing());
  EXPECT_EQ(ui.callsStartingWith("alert"),
            std::vector<std::string>{"alert " + Loc::string("single.otherCopyTitle") + " | " +
                                     Loc::format(Loc::string("single.otherCopyRecords"), {std::string("4242")})});
  holdMicrophone(false);
  run(40);
  EXPECT_TRUE(queued().empty());

  recorder.reset();
  holdMicrophone(true);
  run(4);
  EXPECT_TRUE(app->capturing()) << "alone on its folder, it records";
}

// The copy that records the call quits in the middle of it: from the next
// poll on, this copy records the rest, kept as the rest of a call.
TEST_F(AppDelegateTest, WhenTheCopyThatRecordsGoesMidCallThisOneRecordsTheRest) {
  std::optional<std::int32_t> recorder = 4242;
  configure = [&recorder](ShellServices& s) { s.copyThatRecords = [&recorder] { return recorder; }; };
  storeSignIn();
  launch();
  holdMicrophone(true);
  run(10);
  EXPECT_FALSE(app->capturing()) << "the other copy records this call";
  recorder.reset();
  run(1);
  EXPECT_TRUE(app->capturing()) << "the rest of the call";
  run(3);
  holdMicrophone(false);
  run(45);
  EXPECT_FALSE(app->capturing());
  EXPECT_EQ(queued().size(), 1u) << "a few seconds, kept as the rest of a call";
}

// A warning about a finished recording never holds it back: while the alert
// about a silent microphone is up, unread, the recording is already queued
// and let go, for any copy's flush to send.
TEST_F(AppDelegateTest, TheSilentMicrophoneAlertHoldsNothingBack) {
  call.world.updateDevice("mic", [](platform::SimDeviceSpec& mic) { mic.input = platform::Signal::silence(); });
  storeSignIn();
  launch();
  std::vector<std::pair<std::string, bool>> seen;
  ui.whileAlerting = [this, &seen] {
    for (const auto& name : queued()) seen.emplace_back(name, FileHold::heldElsewhere(call.store.directory() / name));
  };
  app->startRecording();
  ASSERT_TRUE(app->capturing());
  run(25);
  ui.clear();
  app->stopRecording();
  EXPECT_EQ(ui.callsStartingWith("alert"), std::vector<std::string>{"alert " + Loc::string("alert.noOwnVoiceTitle") +
                                                                    " | " + Loc::string("alert.noOwnVoiceBody")});
  ASSERT_EQ(seen.size(), 1u) << "queued before the alert";
  EXPECT_FALSE(seen[0].second) << seen[0].first << " held while the alert is up";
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

// The disk stops taking the recording in the middle of a call: the poll
// closes it as broken. An automatic recording is judged (a damaged file is
// never sent: kept calls go to broken/, short ones are deleted) and retried
// along the ladder with a fresh call; the user's own is set aside with an
// alert and not retried.
TEST_F(AppDelegateTest, AWriterThatBreaksMidCallIsClosedAsBroken) {
  struct Case {
    const char* label;
    bool manual;
    double secondsBeforeFull;  // of the call recorded before the disk is full
    bool inBroken;             // the file lies in broken/ afterwards
    RecordingProblem::Kind problem;
    bool retried;
  };
  const Case cases[] = {
      {"automatic, a call worth keeping", false, 40, true, RecordingProblem::Kind::broken, true},
      {"automatic, too short to keep", false, 3, false, RecordingProblem::Kind::brokenNoFile, true},
      {"started by the user", true, 10, true, RecordingProblem::Kind::broken, false},
  };
  storeSignIn();
  launch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto sent = queued();
    alerts.clear();
    ui.clear();
    for (const auto& file : std::filesystem::directory_iterator(call.store.brokenDirectory())) {
      std::filesystem::remove(file.path());
    }
    if (c.manual) {
      app->startRecording();
    } else {
      holdMicrophone(true);
    }
    run(c.secondsBeforeFull);
    ASSERT_TRUE(app->capturing());
    CaptureEngine* engine = app->engine();
    std::uintmax_t written = 0;
    for (const auto& file :
         std::filesystem::directory_iterator(call.store.partialURL(call.store.directory() / "x.m4a").parent_path())) {
      if (file.path().extension() == ".m4a") written = std::max(written, file.file_size());
    }
    ASSERT_GT(written, 0u);
    {
      // Not one more byte fits into the recording.
      test::FileSizeLimit full(static_cast<rlim_t>(written));
      // The muxer writes in blocks of a few seconds of audio.
      // The muxer writes in blocks of a few seconds of audio; the tick after
      // the failure closes the recording.
      auto closed = [this, engine] { return app->engine() != engine; };
      for (int i = 0; i < 40 && !closed(); ++i) {
        run(0.5);
        call.loop.runUntil([&] { return closed() || engine->writerBroken(); }, std::chrono::milliseconds(100));
      }
      ASSERT_TRUE(closed());
    }
    EXPECT_FALSE(app->capturing());
    EXPECT_FALSE(app->currentTarget().has_value());
    EXPECT_EQ(queued(), sent) << "a damaged file is never sent";
    std::size_t broken = 0;
    for (const auto& file : std::filesystem::directory_iterator(call.store.brokenDirectory())) {
      if (file.path().extension() == ".m4a") ++broken;
    }
    EXPECT_EQ(broken, c.inBroken ? 1u : 0u);
    ASSERT_TRUE(alerts.current().has_value());
    EXPECT_EQ(alerts.current()->kind(), c.problem);
    EXPECT_EQ(ui.callsStartingWith("alert").size(), c.manual ? 1u : 0u) << "only the user's own gets an alert";
    EXPECT_EQ(app->autoRetryAt().has_value(), c.retried);
    if (c.retried) {
      EXPECT_EQ(app->autoRetryStep(), 1);
      run(61);
      EXPECT_TRUE(app->capturing()) << "the holder is still there: the retry records a new call";
      EXPECT_FALSE(app->autoRetryAt().has_value());
      holdMicrophone(false);
      run(45);
    }
    EXPECT_FALSE(app->capturing());
  }
  const auto all = events();
  EXPECT_NE(eventWithOp(all, "capture.broken_midcall"), nullptr);
  EXPECT_NE(eventWithOp(all, "capture.write_failed"), nullptr);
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

// At rest nobody holds the microphone and nothing waits on the clock: where
// the server tells of its changes, the delegate stops polling every 0.7 s
// and looks only now and then; a call is met the moment the server tells,
// and so is its holder coming back to a recording that waits for it. A
// server that cannot tell is polled as always.
struct RestCase {
  const char* name;
  bool tells;
  bool rests;
  int fewestReadsAtRest;  // over 20 s
  int mostReadsAtRest;
  double metWithin;  // seconds after the microphone is taken
};

class AtRest : public AppDelegateTest, public ::testing::WithParamInterface<RestCase> {
 protected:
  AtRest() {
    hal = &audioServer;
    monitor.facts.hal = &audioServer;
  }
  // The delegate goes before the server it listens to.
  void TearDown() override { app.reset(); }

  TellingHal audioServer{call.world, GetParam().tells};
};

TEST_P(AtRest, TheDelegateWaitsForTheServerToTellOfACall) {
  const RestCase& c = GetParam();
  storeSignIn();
  launch();
  run(3);
  EXPECT_EQ(app->pollResting(), c.rests);
  const int before = audioServer.listReads();
  run(20);
  EXPECT_GE(audioServer.listReads() - before, c.fewestReadsAtRest) << "a look now and then, in case a change went untold";
  EXPECT_LE(audioServer.listReads() - before, c.mostReadsAtRest);
  EXPECT_FALSE(app->capturing());

  holdMicrophone(true);
  audioServer.tell();
  call.loop.advance(c.metWithin);
  EXPECT_TRUE(app->capturing()) << "the call is met within " << c.metWithin << " s";
  EXPECT_FALSE(app->pollResting()) << "a call is polled at the usual pace";
  CaptureEngine* engine = app->engine();

  // The holder lets go and comes back: at once while the frames are held,
  // and once more after the device was released.
  for (double away : {1.0, 6.0}) {
    holdMicrophone(false);
    audioServer.tell();
    run(away);
    ASSERT_TRUE(app->capturing());
    ASSERT_TRUE(app->shellState().deviceReleased || engine->ringState().held) << "away " << away << " s";
    holdMicrophone(true);
    audioServer.tell();
    call.loop.advance(c.metWithin);
    EXPECT_FALSE(app->shellState().deviceReleased) << "back after " << away << " s, met within " << c.metWithin << " s";
    EXPECT_FALSE(engine->ringState().held) << "back after " << away << " s, met within " << c.metWithin << " s";
    EXPECT_EQ(app->engine(), engine) << "the same recording goes on";
    run(3);
  }

  holdMicrophone(false);
  audioServer.tell();
  run(40);
  EXPECT_FALSE(app->capturing()) << "the call ended after its grace, polled throughout";
  EXPECT_EQ(app->pollResting(), c.rests);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, AtRest,
    ::testing::Values(RestCase{"tells", true, true, 1, 2, 0.01},
                      RestCase{"cannotTell", false, false, 28, 29, AppDelegate::kPollInterval}),
    [](const ::testing::TestParamInfo<RestCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quorbel::test
