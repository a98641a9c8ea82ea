// What the user recorded is never lost to the automatic path: the user's own
// recording while a call comes and goes, the rest of a call cut by a crash,
// a call through an audio server restart, the not-a-call hold and the queue
// the uploader sees while a verdict is carried out. The real delegate, core,
// engine and store in virtual time.
#include <algorithm>
#include <map>
#include <set>

#include <gmock/gmock.h>

#include "desktop/capture/recordings_store.h"
#include "desktop/services/loc.h"
#include "tests/desktop/capture/decoded_audio.h"
#include "tests/desktop/shell/shell_fixture.h"
#include "tests/support/file_size_limit.h"

namespace quorbel::test {
namespace {

namespace fs = std::filesystem;

class KeepRecordingsTest : public ShellFixture {
 protected:
  // The call process holds the microphone; `talking` false: without a sound.
  void holder(bool holds, bool talking) {
    call.world.updateProcess(SimCall::callPid, [holds, talking](platform::SimProcessSpec& spec) {
      spec.runningInput = holds;
      spec.runningOutput = holds && talking;
    });
  }
  std::set<std::string> queuedSet() const {
    const auto names = queued();
    return {names.begin(), names.end()};
  }
  std::vector<fs::path> partials() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(call.store.directory() / "partial", ec)) {
      if (entry.path().extension() == ".m4a") out.push_back(entry.path());
    }
    return out;
  }
  std::size_t count(const std::vector<nlohmann::json>& all, const std::string& op) {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const nlohmann::json& e) {
      return e.contains("tags") && e["tags"].value("op", "") == op;
    }));
  }
};

// Automatic mode on, the user records by hand, and a call application takes
// the microphone at some point: the user's recording runs until the user
// stops it and is kept whole.
TEST_F(KeepRecordingsTest, TheUsersOwnRecordingRunsUntilTheUserStopsItAndIsKeptWhole) {
  struct Step {
    double at;  // seconds after the user pressed Record
    bool holds;
    bool talking;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    double length;  // when the user presses Stop
    bool callGoesOnAfter;  // still held at Stop
  };
  const Case cases[] = {
      {"a call takes the microphone and lets it go", {{5, true, true}, {20, false, false}}, 60, false},
      {"a call takes it briefly, twice",
       {{3, true, true}, {6, false, false}, {12, true, true}, {14, false, false}}, 50, false},
      {"a silent holder during a voice memo", {{2, true, false}, {8, false, false}}, 12, false},
      {"a call takes it the moment Record is pressed", {{0, true, true}, {18, false, false}}, 25, false},
      {"a call that outlasts the recording", {{10, true, true}}, 30, true},
      {"a call that takes it a moment before Stop", {{29.5, true, true}}, 30, true},
  };
  storeSignIn();
  launch();
  ASSERT_NE(settings.autoMode(), AutoMode::off);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    run(3);
    ASSERT_FALSE(app->capturing());
    const auto before = queuedSet();
    app->startRecording();
    ASSERT_TRUE(app->capturing());
    CaptureEngine* engine = app->engine();
    double t = 0;
    for (const Step& step : c.steps) {
      run(step.at - t);
      t = step.at;
      holder(step.holds, step.talking);
    }
    run(c.length - t);
    ASSERT_EQ(app->engine(), engine) << "nothing but the user ends the user's recording";
    EXPECT_TRUE(app->shellState().captureWasManual);
    EXPECT_FALSE(app->shellState().deviceReleased);
    EXPECT_FALSE(engine->ringState().held);
    EXPECT_FALSE(app->autoRetryAt().has_value()) << "no failed automatic start beside it";
    app->stopRecording();
    std::vector<std::string> added;
    for (const auto& name : queuedSet()) {
      if (before.count(name) == 0) added.push_back(name);
    }
    ASSERT_EQ(added.size(), 1u);
    const auto seconds = RecordingsStore::playableSeconds(call.store.directory() / added[0]);
    ASSERT_TRUE(seconds.has_value());
    EXPECT_NEAR(*seconds, c.length, 1.0) << "every second the user recorded is in the file";

    if (c.callGoesOnAfter) {
      run(10);
      EXPECT_FALSE(app->capturing()) << "a recording the user stopped stays stopped while its call goes on";
      app->startRecording();
      EXPECT_TRUE(app->capturing()) << "unless the user asks again";
      run(2);
      app->stopRecording();
      run(10);
      EXPECT_FALSE(app->capturing());
    }
    holder(false, false);
    run(45);
    ASSERT_FALSE(app->capturing());
    EXPECT_EQ(queuedSet().count(added[0]), 1u) << "and it stays kept";
  }
  // A new call after all that is recorded as always.
  holder(true, true);
  run(4);
  EXPECT_TRUE(app->capturing());
  EXPECT_FALSE(app->shellState().captureWasManual);
}

// A browser keeps the microphone while its tab goes from one page to
// another. The user stops the recording of the first call; the core ends
// that session when the tab turns out to be on a site that is no call, and
// the tab then joins a meeting: a call of its own, recorded as always.
TEST_F(KeepRecordingsTest, AfterAStoppedCallEndsTheSameBrowsersNextCallIsRecorded) {
  call.world.updateProcess(SimCall::callPid,
                           [](platform::SimProcessSpec& spec) { spec.bundleID = "com.google.Chrome"; });
  // The tab the browser shows, read whenever the core asks for it.
  struct Tab {
    std::string title;
    std::string address;
  } tab{"Inbox", "https://mail.example.com/"};
  std::optional<std::uint64_t> asked;
  configure = [&](ShellServices& services) {
    services.detection.browserTrusted = [] { return true; };
    services.detection.requestBrowserContext = [&](QorWatcher* watcher, double now,
                                                   const std::optional<ShellHolder>&) {
      if (const std::uint64_t token = qor_watcher_take_context_request(watcher, now)) asked = token;
    };
    services.detection.deliverBrowserContext = [&](QorWatcher* watcher, double now, bool) {
      if (!asked) return;
      qor_watcher_set_context(watcher, *asked, true, tab.title.c_str(), 0, tab.address.c_str(), false, now);
      asked.reset();
    };
  };
  storeSignIn();
  launch();
  run(2);
  const auto before = queuedSet();

  holder(true, true);
  run(3);
  ASSERT_TRUE(app->capturing()) << "a page with sound in a browser holding the microphone";
  app->stopRecording();
  ASSERT_FALSE(app->capturing());
  EXPECT_EQ(queuedSet().size(), before.size() + 1);

  // The tab is on a site that is no call: the core ends the session.
  tab = {"ChatGPT - Microphone recording", "https://chatgpt.com/"};
  run(4);
  EXPECT_FALSE(app->capturing());

  // The same browser, still holding the microphone, joins a meeting.
  tab = {"Meet - Microphone recording", "https://meet.google.com/abc-defg-hij"};
  run(14);
  EXPECT_TRUE(app->capturing()) << "a new call in the browser whose earlier call the user stopped";
  EXPECT_FALSE(app->shellState().captureWasManual);
  holder(false, false);
  run(45);
  EXPECT_FALSE(app->capturing());
}

// The previous run died mid-call; this start salvages its piece and records
// the rest of the call, which ends a few seconds later: that short rest is
// kept like the salvaged piece. A short call after a start whose salvage
// belonged to a call that had ended is judged as always.
TEST_F(KeepRecordingsTest, TheRestOfACallCutByACrashIsKeptHoweverShort) {
  struct Case {
    const char* label;
    bool callGoesOn;  // the holder still holds the microphone at the restart
    std::size_t queuedAtEnd;
  };
  const Case cases[] = {
      {"the call goes on after the restart", true, 2},
      {"the call had ended; a short one follows", false, 1},
  };
  storeSignIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& name : queued()) call.store.discard(call.store.directory() / name);
    launch();
    holder(true, true);
    run(30);
    ASSERT_TRUE(app->capturing());
    const auto parts = partials();
    ASSERT_EQ(parts.size(), 1u);
    // The process is killed here: what lies in partial/ is what a kill leaves.
    const std::string killedAt = readFile(parts[0]);
    app.reset();
    for (const auto& name : queued()) call.store.discard(call.store.directory() / name);
    writeFile(parts[0], killedAt);
    if (!c.callGoesOn) holder(false, false);

    launch();
    ASSERT_EQ(queued().size(), 1u) << "the piece in progress is salvaged";
    if (!c.callGoesOn) {
      run(10);
      holder(true, true);
    }
    run(4);
    ASSERT_TRUE(app->capturing());
    holder(false, false);
    run(45);
    EXPECT_FALSE(app->capturing());
    EXPECT_EQ(queued().size(), c.queuedAtEnd);
    for (const auto& name : queued()) {
      EXPECT_TRUE(RecordingsStore::playableSeconds(call.store.directory() / name).has_value()) << name;
    }
    app.reset();
  }
  const auto all = events();
  EXPECT_EQ(count(all, "capture.crash_tail_kept"), 1u);
}

// The audio server restarts in the middle of a call (a package update):
// the call's holder comes back on the new server under a new process id,
// at once or after a while. The same recording goes on with both sides of
// every second after the restart, and the user is told of no fault.
TEST_F(KeepRecordingsTest, ACallGoesOnWithBothSidesThroughAnAudioServerRestart) {
  struct Case {
    const char* label;
    double away;  // seconds the holder is gone after the restart
  };
  const Case cases[] = {
      {"the holder is back at once", 0},
      {"back within the call's gap", 1},
      {"back after the device was released", 6},
  };
  storeSignIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& name : queued()) call.store.discard(call.store.directory() / name);
    notices.clear();
    launch();
    holder(true, true);
    run(10);
    ASSERT_TRUE(app->capturing());
    const CaptureEngine* engine = app->engine();
    const auto before = app->currentTarget();

    if (c.away > 0) holder(false, false);
    call.world.restartServer();
    run(c.away);
    holder(true, true);
    run(14);
    EXPECT_EQ(app->engine(), engine) << "the same recording goes on";
    ASSERT_TRUE(app->currentTarget().has_value());
    EXPECT_NE(app->currentTarget()->id, before->id) << "the holder as the new server lists it";
    holder(false, false);
    run(45);
    EXPECT_FALSE(app->capturing());

    ASSERT_EQ(queued().size(), 1u) << "one call, one recording, kept";
    const auto audio = decodeAudioFile(call.store.directory() / queued()[0]);
    const auto rate = static_cast<std::size_t>(audio.sampleRate);
    const std::size_t seconds = audio.left.size() / rate;
    // About 9 s before the restart and 14 after it, less what the poll and
    // the device watch take to see each change.
    EXPECT_GE(seconds, 20u);
    for (std::size_t second = 0; second < seconds; ++second) {
      float mic = 0;
      float far = 0;
      for (std::size_t i = second * rate; i < (second + 1) * rate; ++i) {
        mic = std::max(mic, std::abs(audio.left[i]));
        far = std::max(far, std::abs(audio.right[i]));
      }
      EXPECT_GT(mic, 0.05f) << "the microphone in second " << second;
      EXPECT_GT(far, 0.05f) << "the far side in second " << second;
    }
    EXPECT_TRUE(notices.empty()) << notices.front().first;
    app.reset();
  }
  EXPECT_TRUE(call.log.withOp("capture.stalled").empty());
  EXPECT_TRUE(call.log.withOp("capture.resume").empty());
  EXPECT_EQ(call.log.withOp("capture.server_lost").size(), 3u);
}

// The user's own recording of all output goes on as well, once the
// restarted server has its devices.
TEST_F(KeepRecordingsTest, TheUsersOwnRecordingGoesOnThroughAnAudioServerRestart) {
  storeSignIn();
  launch();
  // Sound on the speakers, nobody on the microphone.
  call.world.updateProcess(SimCall::callPid, [](platform::SimProcessSpec& spec) {
    spec.runningInput = false;
    spec.runningOutput = true;
  });
  run(1);
  app->startRecording();
  ASSERT_TRUE(app->captureWasManual());
  run(5);
  call.world.restartServer();
  run(8);
  const auto result = app->endCapture();
  ASSERT_TRUE(result);
  EXPECT_GT(result->seconds, 11.0);
  const auto audio = decodeAudioFile(result->outputURL);
  const auto rate = static_cast<std::size_t>(audio.sampleRate);
  float lastFar = 0;
  for (std::size_t i = audio.right.size() - 3 * rate; i < audio.right.size(); ++i) {
    lastFar = std::max(lastFar, std::abs(audio.right[i]));
  }
  EXPECT_GT(lastFar, 0.05f) << "the call's sound after the restart";
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(call.log.withOp("capture.stalled").empty());
}

// A call application the server names no process for (a sandbox beside
// another of its name, say): the tap takes the connection that holds the
// microphone, and what the program plays over another connection cannot be
// joined to it. When the call's far side is then missing from the file, the
// user is told, whatever the verdict makes of the recording.
TEST_F(KeepRecordingsTest, TheUserIsToldWhenTheCallsFarSideCouldNotBeFound) {
  struct Case {
    const char* label;
    std::int32_t holderPid;  // the holder's process as the server lists it; <= 0: none named
    bool holderPlays;        // the far side plays over the holder's own connection
    bool told;
  };
  const Case cases[] = {
      {"no process named, the far side over another connection", -1, false, true},
      {"no process named, the far side over the holder's connection", -1, true, false},
      {"the process named, the far side over its connection", 200, true, false},
  };
  std::vector<std::pair<std::string, std::string>> posted;
  SystemNotice::install([&posted](const std::string& title, const std::string& body,
                                  const std::map<std::string, std::string>&) {
    posted.emplace_back(title, body);
  });
  storeSignIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    posted.clear();
    const std::size_t warnedBefore = call.log.withOp("capture.far_side_unfound").size();
    // The call's far side plays over the connection the call process has.
    call.world.updateProcess(SimCall::callPid, [](platform::SimProcessSpec& spec) {
      spec.runningInput = false;
      spec.runningOutput = true;
    });
    platform::SimProcessSpec connection;
    connection.pid = c.holderPid;
    connection.bundleID = "us.zoom.xos";
    connection.runningInput = true;
    connection.runningOutput = c.holderPlays;
    connection.inputDevices = {"mic"};
    if (c.holderPlays) connection.output = platform::Signal::speech(0.5, 5);
    call.world.addProcess(connection);
    launch();
    run(30);
    ASSERT_TRUE(app->capturing());
    ASSERT_TRUE(app->currentTarget().has_value());
    EXPECT_EQ(app->currentTarget()->pid, c.holderPid);
    call.world.removeProcess(c.holderPid);
    call.world.updateProcess(SimCall::callPid, [](platform::SimProcessSpec& spec) {
      spec.runningOutput = false;
    });
    run(45);
    ASSERT_FALSE(app->capturing());

    const auto warned = call.log.withOp("capture.far_side_unfound");
    const std::string title = Loc::string("alert.farSideUnfoundTitle");
    const auto told = std::count_if(posted.begin(), posted.end(),
                                    [&](const auto& notice) { return notice.first == title; });
    if (c.told) {
      EXPECT_EQ(told, 1);
      EXPECT_EQ(warned.size(), warnedBefore + 1);
      const auto at = std::find_if(posted.begin(), posted.end(),
                                   [&](const auto& notice) { return notice.first == title; });
      if (at != posted.end()) {
        EXPECT_NE(at->second.find(Loc::string("menu.recordAll")), std::string::npos)
            << "it names the way to record such a call whole: " << at->second;
      }
    } else {
      EXPECT_EQ(told, 0);
      EXPECT_EQ(warned.size(), warnedBefore);
      EXPECT_EQ(queued().size(), 1u) << "a call heard on both sides is kept";
    }
    for (const auto& name : queued()) call.store.discard(call.store.directory() / name);
    app.reset();
  }
  SystemNotice::install({});
}

// A not-a-call recording whose writer broke, and whose park fails: it is
// held, never sent.
TEST_F(KeepRecordingsTest, ABrokenNotACallRecordingThatCannotBeParkedIsHeld) {
  // The tick that finds the writer broken is the one whose core judges the
  // application never a call (as when the user said so just then): a choice
  // made earlier would hold the frames and the writer would never break.
  configure = [this](ShellServices& services) {
    auto scan = services.detection.currentMicHolders;
    services.detection.currentMicHolders = [this, scan](std::int32_t excluding) {
      if (app && app->engine() && app->engine()->writerBroken()) {
        qor_watcher_set_choice(app->watcher(), "us.zoom.xos", 2);
      }
      return scan(excluding);
    };
  };
  storeSignIn();
  launch();
  holder(true, true);
  run(20);
  ASSERT_TRUE(app->capturing());
  const auto parts = partials();
  ASSERT_EQ(parts.size(), 1u);
  const std::string name = parts[0].filename().string();
  // Neither the notcall folder nor the fallback name can take the file.
  fs::remove_all(call.store.notCallDirectory());
  writeFile(call.store.directory() / "notcall", "a file in the folder's place");
  const fs::path fallback = call.store.directory() / (parts[0].stem().string() + ".notcallrec");
  fs::create_directories(fallback);
  writeFile(fallback / "keep", "a folder in the fallback's place");
  CaptureEngine* engine = app->engine();
  {
    FileSizeLimit full(static_cast<rlim_t>(fs::file_size(parts[0])));
    for (int i = 0; i < 40 && app->engine() == engine; ++i) {
      run(0.5);
      call.loop.runUntil([&] { return app->engine() != engine || engine->writerBroken(); },
                         std::chrono::milliseconds(100));
    }
  }
  ASSERT_NE(app->engine(), engine);
  ASSERT_EQ(heldNotCall.size(), 1u) << "the failed park is handed to the uploader's hold";
  EXPECT_EQ(heldNotCall[0].filename().string(), name);
  EXPECT_TRUE(queued().empty()) << "nothing of it waits in the queue";
}

// Every look the uploader can take at the queue while recordings are judged:
// a file shows up there only once its verdict has kept it.
TEST_F(KeepRecordingsTest, TheQueueShowsAFinishedRecordingOnlyOnceItsVerdictKeptIt) {
  std::vector<std::set<std::string>> looks;
  const auto observation = call.center.addObserver(qorQueueChanged, [&](const std::string&) {
    looks.push_back(queuedSet());
  });
  storeSignIn();
  launch();
  // A short call (judged too short and deleted), a call judged not a call
  // (parked), and a call worth keeping.
  holder(true, true);
  run(2.5);
  holder(false, false);
  run(45);
  holder(true, true);
  run(20);
  qor_watcher_set_choice(app->watcher(), "us.zoom.xos", 2);
  holder(false, false);
  run(45);
  qor_watcher_set_choice(app->watcher(), "us.zoom.xos", 0);
  holder(true, true);
  run(40);
  holder(false, false);
  run(45);
  ASSERT_FALSE(app->capturing());
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(call.store.notCallFiles().size(), 1u);
  ASSERT_FALSE(looks.empty());
  for (const auto& look : looks) {
    for (const auto& name : look) EXPECT_EQ(name, queued()[0]) << "the queue showed a file it never kept";
  }
}

TEST_F(KeepRecordingsTest, SigningInAfterLaunchStartsTheNetworkWatch) {
  launch();
  EXPECT_EQ(networkWatches, 0);
  bool done = false;
  account->login(kEmail, kPassword, [&](Outcome<void>) { done = true; });
  ASSERT_TRUE(settle([&] { return done; }));
  ASSERT_TRUE(settle([&] { return networkWatches > 0; }));
  EXPECT_EQ(networkWatches, 1);
  EXPECT_GE(flushes, 1);
}

}  // namespace
}  // namespace quorbel::test
