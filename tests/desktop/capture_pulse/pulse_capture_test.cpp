// The capture engine recording for real on PulseAudio: the call app's far
// side and the microphone, a far side that joins mid-call, a default
// speaker switch, a server that goes away, one that restarts mid-call and
// one that comes back between calls, each read back from the AAC file.
#include <signal.h>

#include <chrono>
#include <thread>

#include "desktop/capture/audio_device_queries.h"
#include "tests/desktop/capture/decoded_audio.h"
#include "tests/support/tone_purity.h"
#include "tests/desktop/capture_pipewire/real_audio.h"
#include "tests/desktop/capture_pulse/real_pulse.h"
#include "tests/support/pid_namespace.h"

namespace quorbel {
namespace {

namespace p = platform;

class PulseCaptureTest : public test::RealPulse {
 protected:
  // The call app keeps half a second of its far side queued in the server.
  // With the 50 ms it asks for otherwise, a loaded machine that keeps it
  // from writing that long lets its stream run dry: a stock recorder of
  // its own stream falls silent as long as our far side does (40 ms at a
  // load of 13 on eight cores), and these cases, about what the far side
  // is and where it is kept, would judge that silence as a rough far side.
  static constexpr const char* kCallPlayback = "PULSE_CALL_PLAYBACK_MS=500";

  // The microphone hands the server what it heard in small pieces as it
  // hears it, as a sound card does. The server's own sine source hands two
  // seconds over at once: at the stop the microphone's last seconds are
  // still in the server, not yet delivered, while the far side's held
  // seconds are in the file, and its end would judge what never came.
  PulseCaptureTest() { micFromFifo = true; }

  // The microphone's 300 Hz, at the pace of real time; it goes with the
  // other children, and a server started again needs it started again.
  void startMicrophone() {
    children.push_back(std::make_unique<test::ChildProgram>(
        std::vector<std::string>{QUORBEL_MIC_FIFO_FEED, "300", daemon->micFifo().string()}));
  }

  // The call world: the 300 Hz microphone, the call app playing 440 Hz
  // (`mode` as pulseCall's), another program playing 1 kHz. Answers the
  // call app's process that holds the microphone: listed under its pid
  // when /proc proves what it reports (`proven`), else under none.
  AudioProcess startCallWorld(const std::string& mode = "",
                              const std::vector<std::string>& environment = {},
                              bool proven = true) {
    startMicrophone();
    std::vector<std::string> callEnvironment{kCallPlayback};
    callEnvironment.insert(callEnvironment.end(), environment.begin(), environment.end());
    const pid_t call = pulseCall(440, "Call", mode, callEnvironment).pid();
    const pid_t player = pulseCall(1000, "Player", "play").pid();
    std::optional<AudioProcess> found;
    EXPECT_TRUE(waitFor([&] {
      found = processOf(proven ? call : -1, true);
      const auto other = processOf(player);
      return found && other && processFlag(other->id, p::selector::processIsRunningOutput) == 1;
    })) << "the call world never came up";
    return found.value_or(AudioProcess{});
  }

  // Seconds from `started` until the microphone and (when asked) the call
  // reach the ring; blocks before that are not judged.
  double settle(CaptureEngine& engine, bool farSide,
                std::chrono::steady_clock::time_point started) {
    EXPECT_TRUE(waitFor([&] {
      const RingState s = engine.ringState();
      return s.micMax > 0.3f && (!farSide || s.sysMax > 0.3f);
    })) << "nothing reached the ring";
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() + 0.2;
  }

  static void sleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  }

  // Where the users' streams play and whether they are muted, from the
  // server's own listing; ours are left out.
  static std::string usersRouting() {
    std::string out;
    test::runCommand({"pactl", "list", "sink-inputs"}, &out);
    std::string lines;
    std::string current;
    std::size_t at = 0;
    while (at < out.size()) {
      const auto end = out.find('\n', at);
      std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? out.size() : end + 1;
      line.erase(0, line.find_first_not_of(" \t"));
      if (line.rfind("Sink Input #", 0) == 0) {
        if (current.find("Quorbel") == std::string::npos) lines += current;
        current = line + ":";
      } else if (line.rfind("Sink:", 0) == 0 || line.rfind("Mute:", 0) == 0 ||
                 line.rfind("Volume:", 0) == 0 || line.rfind("application.name", 0) == 0) {
        current += " " + line;
      }
    }
    if (current.find("Quorbel") == std::string::npos) lines += current;
    return lines;
  }

  static test::DecodedAudio decoded(const std::filesystem::path& file, double& end) {
    auto audioFile = test::decodeAudioFile(file);
    end = static_cast<double>(audioFile.right.size()) / audioFile.sampleRate - 0.2;
    return audioFile;
  }
};

// The far side comes from the call app's other connection when the pid and
// name it reports hold; a false report takes nothing and is logged once.
// Another program's sound is never in the file, and nobody's stream is
// moved, muted or turned down.
TEST_F(PulseCaptureTest, RecordsTheCallAppsFarSideAndTheMicrophoneButNotOtherSound) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    bool farSide;
  };
  const Case cases[] = {
      {"an honest report", {}, true},
      {"a report naming another program", {"PULSE_PROP=application.process.binary=zoom"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AudioProcess call = startCallWorld("", c.environment, c.farSide);
    ASSERT_NE(call.id, 0u);
    const std::string routingBefore = usersRouting();
    ASSERT_NE(routingBefore.find("Call"), std::string::npos) << routingBefore;

    auto engine = std::make_unique<CaptureEngine>(captureEnv());
    const auto file = store.directory() / "rec-call.m4a";
    const auto started = std::chrono::steady_clock::now();
    engine->start(call, file, true);
    const double from = settle(*engine, c.farSide, started);
    sleepFor(1.0);
    EXPECT_EQ(usersRouting(), routingBefore);
    sleepFor(1.0);
    const auto result = engine->stop();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->micTrack, 0);
    EXPECT_EQ(usersRouting(), routingBefore);

    double end = 0;
    const auto audioFile = decoded(file, end);
    ASSERT_EQ(audioFile.sampleRate, 48000);
    const int rate = audioFile.sampleRate;
    const auto far = test::blockPowers(audioFile.right, rate, 440, from, end);
    if (c.farSide) {
      EXPECT_GT(test::shareAbove(far, 0.1), 0.8) << test::powersText(far);
    } else {
      EXPECT_GT(test::shareBelow(far, 0.02), 0.95) << test::powersText(far);
    }
    EXPECT_EQ(test::roughSides(audioFile.left, 300, audioFile.right, c.farSide ? 440 : 0, rate,
                               from, end),
              "");
    const auto mic = test::blockPowers(audioFile.left, rate, 300, from, end);
    EXPECT_GT(test::shareAbove(mic, 0.1), 0.8) << test::powersText(mic);
    EXPECT_GT(test::shareBelow(test::blockPowers(audioFile.right, rate, 1000, 0, end), 0.02), 0.95);
    EXPECT_GT(test::shareBelow(test::blockPowers(audioFile.left, rate, 1000, 0, end), 0.02), 0.95);
    EXPECT_GT(test::shareBelow(test::blockPowers(audioFile.right, rate, 300, 0, end), 0.02), 0.95);
    // Both sides as clean as the encoder leaves a tone, every second.
    EXPECT_EQ(test::roughSides(audioFile.left, 300, audioFile.right, c.farSide ? 440 : 0, rate,
                               from, end),
              "");

    const auto lines = audioLog();
    EXPECT_EQ(lines.size(), c.farSide ? 0u : 1u) << (lines.empty() ? "" : lines.front());
    children.clear();
    ASSERT_TRUE(waitFor([&] { return !processOf(call.pid).has_value(); }));
    std::filesystem::remove(file);
  }
}

// The call app sandboxed, and beside it another sandbox running a program
// of its name under the same pid there (another window of the same
// Flatpak): the one connected to the server is the one that spoke. When
// both are, nothing tells them apart, and the log says so.
TEST_F(PulseCaptureTest, ASandboxedCallAppBesideAnotherOfItsNameIsTheOneConnectedToTheServer) {
  struct Case {
    const char* what;
    const char* otherMode;  // pulse_call's
    bool farSide;
    const char* logged;
  };
  const Case cases[] = {
      {"the other one holds no connection", "idle", true, nullptr},
      {"the other one plays too", "play", false, "к звуковому серверу подключены 2 из них"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t linesBefore = audioLog().size();
    const std::size_t warnedBefore = log.withOp("capture.far_side_unfound").size();
    startMicrophone();
    // The other one first, connected (when it is) before the call app's
    // claim is first checked.
    const auto other = test::programInPidNamespace(
        pulseCall(660, "Other", c.otherMode, {}, test::pidNamespaceWrapper()).pid());
    if (!other) GTEST_SKIP() << test::kNoPidNamespace;
    if (std::string(c.otherMode) == "play") {
      ASSERT_TRUE(waitFor([&] { return test::pulseClientsNamed("pulse_call") == 1; }));
    }
    const auto call = test::programInPidNamespace(
        pulseCall(440, "Call", "", {kCallPlayback}, test::pidNamespaceWrapper()).pid());
    ASSERT_TRUE(call);
    std::optional<AudioProcess> holder;
    const pid_t listed = c.farSide ? *call : -1;
    ASSERT_TRUE(waitFor([&] {
      holder = processOf(listed, true);
      return holder.has_value();
    })) << "the sandboxed call app never held the microphone";

    auto engine = std::make_unique<CaptureEngine>(captureEnv());
    const auto file = store.directory() / "rec-sandboxes.m4a";
    const auto started = std::chrono::steady_clock::now();
    engine->start(*holder, file, true);
    const double from = settle(*engine, c.farSide, started);
    sleepFor(1.5);
    const auto result = engine->stop();
    ASSERT_TRUE(result);

    double end = 0;
    const auto audioFile = decoded(file, end);
    const int rate = audioFile.sampleRate;
    const auto far = test::blockPowers(audioFile.right, rate, 440, from, end);
    if (c.farSide) {
      EXPECT_GT(test::shareAbove(far, 0.1), 0.8) << test::powersText(far);
    } else {
      EXPECT_GT(test::shareBelow(far, 0.02), 0.95) << test::powersText(far);
    }
    EXPECT_EQ(test::roughSides(audioFile.left, 300, audioFile.right, c.farSide ? 440 : 0, rate,
                               from, end),
              "");
    const auto stranger = test::blockPowers(audioFile.right, rate, 660, 0, end);
    EXPECT_GT(test::shareBelow(stranger, 0.02), 0.95) << test::powersText(stranger);

    // A far side the tap could not take is told, not left to vanish.
    EXPECT_EQ(log.withOp("capture.far_side_unfound").size(), warnedBefore + (c.farSide ? 0 : 1));
    auto lines = audioLog();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(linesBefore));
    if (c.logged == nullptr) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_GE(test::sameNameProcessesReported(lines.front()), 2) << lines.front();
      EXPECT_NE(lines.front().find(c.logged), std::string::npos) << lines.front();
    }
    // Each sandbox's first process leaves with the program it runs.
    ::kill(*call, SIGKILL);
    ::kill(*other, SIGKILL);
    children.clear();
    ASSERT_TRUE(waitFor([&] { return test::pulseClientsNamed("pulse_call") == 0; }));
    std::filesystem::remove(file);
  }
}

// The far side starts playing after the recording began, and then the user
// switches the default speaker: its stream follows the default, our
// monitor stream follows the stream, and the engine rebuilds on the new
// speaker without losing audio.
TEST_F(PulseCaptureTest, AFarSideJoiningMidCallAndADefaultSpeakerSwitchAreBothRecorded) {
  const AudioProcess call = startCallWorld("late");
  std::string module;
  ASSERT_EQ(test::runCommand({"pactl", "load-module", "module-null-sink",
                              "sink_name=second-speaker"}, &module),
            0);
  auto engine = std::make_unique<CaptureEngine>(captureEnv());
  const auto file = store.directory() / "rec-switch.m4a";
  const auto started = std::chrono::steady_clock::now();
  engine->start(call, file, true);
  ASSERT_TRUE(waitFor([&] { return engine->ringState().framesIn > 0; }));
  const auto firstFrame = std::chrono::steady_clock::now();
  const double joined = settle(*engine, true, started);
  sleepFor(1.0);
  ASSERT_EQ(test::runCommand({"pactl", "set-default-sink", "second-speaker"}), 0);
  ASSERT_TRUE(waitFor([&] { return engine->rebuilds() >= 1; }, 20)) << "no rebuild after the switch";
  sleepFor(3.0);
  const auto stopAsked = std::chrono::steady_clock::now();
  const auto result = engine->stop();
  ASSERT_TRUE(result);
  EXPECT_GE(result->rebuilds, 1);
  EXPECT_GE(result->seconds,
            std::chrono::duration<double>(stopAsked - firstFrame).count() * 0.98)
      << "audio lost at the rebuild";

  double end = 0;
  const auto audioFile = decoded(file, end);
  const int rate = audioFile.sampleRate;
  // Before the far side joined, only the microphone; after, both.
  const auto before = test::blockPowers(audioFile.right, rate, 440, 0, joined - 1.0);
  if (!before.empty()) {
    EXPECT_GT(test::shareBelow(before, 0.02), 0.95) << test::powersText(before);
  }
  const auto tail = test::blockPowers(audioFile.right, rate, 440, end - 1.0, end);
  EXPECT_GT(test::shareAbove(tail, 0.1), 0.8) << test::powersText(tail);
  EXPECT_GT(test::shareAbove(test::blockPowers(audioFile.left, rate, 300, end - 1.0, end), 0.1),
            0.8);
  EXPECT_GT(test::shareBelow(test::blockPowers(audioFile.right, rate, 1000, 0, end), 0.02), 0.95);
}

TEST_F(PulseCaptureTest, AServerThatGoesAwayEndsTheCaptureWithTheFileKept) {
  const AudioProcess call = startCallWorld();
  auto engine = std::make_unique<CaptureEngine>(captureEnv());
  const auto file = store.directory() / "rec-gone.m4a";
  engine->start(call, file, true);
  sleepFor(1.5);
  children.clear();
  daemon->stop();
  ASSERT_TRUE(waitFor([&] { return !audio->connected(); }));
  EXPECT_TRUE(audioOutputDevices(*audio).empty());
  EXPECT_TRUE(audioPropertyArray<std::uint32_t>(*audio, p::kAudioSystemObject,
                                                p::selector::processes, p::scope::global)
                  .empty());

  const auto result = engine->stop();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outputURL, file);
  EXPECT_FALSE(result->writeFailed);
  const auto audioFile = test::decodeAudioFile(file);
  EXPECT_GT(static_cast<double>(audioFile.left.size()) / audioFile.sampleRate, 1.0);
  p::AudioObjectID tap = 0;
  EXPECT_NE(audio->createProcessTap(p::TapDescription::stereoMixdownOf({call.id}), tap),
            p::status::ok);
}

// The server restarts mid-call, as an update restarts it, and the call app
// connects again: the engine lets the device of the server before go,
// telling nobody of a stall, and once resumed on the holder the new server
// lists, the same file goes on with both sides.
TEST_F(PulseCaptureTest, ARecordingGoesOnInTheSameFileWhenTheServerRestartsMidCall) {
  const AudioProcess before = startCallWorld();
  ASSERT_NE(before.id, 0u);
  auto engine = std::make_unique<CaptureEngine>(captureEnv());
  const auto file = store.directory() / "rec-restart.m4a";
  const auto started = std::chrono::steady_clock::now();
  engine->start(before, file, true);
  const double from = settle(*engine, true, started);
  sleepFor(1.0);
  children.clear();
  const auto stopping = std::chrono::steady_clock::now();
  daemon->stop();
  const double stopped = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
  // The engine looks once a second; a loaded machine may take a few more
  // to run the look, the backend's word of the lost server, and the drain.
  if (!waitFor([&] { return engine->deviceLostWithServer(); }, 15)) {
    std::string said;
    for (const auto& entry : log.entries()) said += "\n  " + entry.kind + " " + entry.op + ": " + entry.text;
    for (const auto& line : audioLog()) said += "\n  backend: " + line;
    FAIL() << "the engine stayed on the device of a server that is gone; the server took " << stopped
           << " s to stop; said meanwhile:" << said;
  }

  ASSERT_TRUE(daemon->start()) << daemon->failure();
  ASSERT_TRUE(waitFor([&] { return audio->connected(); }, 20)) << "never reached again";
  const AudioProcess after = startCallWorld();
  ASSERT_NE(after.id, 0u);
  EXPECT_NE(after.id, before.id);
  engine->resumeDevice(after);
  EXPECT_FALSE(engine->deviceLostWithServer());
  // Each side comes back at its own moment: the judged seconds are those
  // after both have.
  ASSERT_TRUE(waitFor([&] { return engine->ringState().micSinceRebuild > 0.3f; }))
      << "nothing of the new server's microphone reached the ring";
  ASSERT_TRUE(waitFor([&] { return engine->ringState().sysSinceRebuild > 0.3f; }))
      << "nothing of the new server's far side reached the ring";
  sleepFor(2.0);
  const auto result = engine->stop();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outputURL, file);
  EXPECT_GE(result->rebuilds, 1);
  EXPECT_EQ(log.withOp("capture.server_lost").size(), 1u);
  EXPECT_TRUE(log.withOp("capture.stalled").empty());

  double end = 0;
  const auto audioFile = decoded(file, end);
  const int rate = audioFile.sampleRate;
  // The second before the restart, and the last one and a half on the new
  // server, in the one file.
  for (const auto& [start, stop] : {std::pair{from, from + 0.8}, std::pair{end - 1.5, end}}) {
    const auto far = test::blockPowers(audioFile.right, rate, 440, start, stop);
    EXPECT_GT(test::shareAbove(far, 0.1), 0.8) << test::powersText(far);
    const auto mic = test::blockPowers(audioFile.left, rate, 300, start, stop);
    EXPECT_GT(test::shareAbove(mic, 0.1), 0.8) << test::powersText(mic);
  }
  EXPECT_GT(test::shareBelow(test::blockPowers(audioFile.right, rate, 1000, 0, end), 0.02), 0.95);
  // The restart silences each side until its own stream is back, the
  // microphone and the call each at its own moment: from the first 100 ms
  // either side misses to the last, left out; the rest as clean as the
  // encoder leaves a tone.
  const auto farBlocks = test::blockPowers(audioFile.right, rate, 440, from, end);
  const auto micBlocks = test::blockPowers(audioFile.left, rate, 300, from, end);
  double firstMissing = end;
  double lastMissing = from;
  for (std::size_t i = 0; i < std::min(farBlocks.size(), micBlocks.size()); ++i) {
    if (farBlocks[i] > 0.1 && micBlocks[i] > 0.1) continue;
    firstMissing = std::min(firstMissing, from + 0.1 * static_cast<double>(i));
    lastMissing = from + 0.1 * static_cast<double>(i + 1);
  }
  EXPECT_EQ(test::roughSides(audioFile.left, 300, audioFile.right, 440, rate, from, end, false,
                             {{firstMissing, lastMissing}}),
            "");
}

TEST_F(PulseCaptureTest, AServerThatRestartsIsReachedAgainAndTheNextCallRecorded) {
  const AudioProcess before = startCallWorld();
  const auto devicesBefore = audioOutputDevices(*audio);
  ASSERT_FALSE(devicesBefore.empty());
  // A tap and an aggregate of the server before, not started.
  p::AudioObjectID oldTap = 0;
  p::TapDescription tap = p::TapDescription::stereoMixdownOf({before.id});
  ASSERT_EQ(audio->createProcessTap(tap, oldTap), p::status::ok);
  p::AggregateDeviceDescription aggregate;
  aggregate.uid = "com.quorbel.test.before-restart";
  aggregate.mainSubDevice = "test-speaker";
  aggregate.subDevices = {{"test-speaker", false}};
  aggregate.taps = {{tap.uuid, true}};
  p::AudioObjectID oldAggregate = 0;
  ASSERT_EQ(audio->createAggregateDevice(aggregate, oldAggregate), p::status::ok);
  p::AudioDeviceIOProcID oldProc = 0;
  ASSERT_EQ(audio->createIOProcID(oldAggregate, [](auto&, auto&, auto&) {}, oldProc), p::status::ok);
  children.clear();
  daemon->stop();
  ASSERT_TRUE(waitFor([&] { return !audio->connected(); }));

  ASSERT_TRUE(daemon->start()) << daemon->failure();
  ASSERT_TRUE(waitFor([&] { return audio->connected(); }, 20)) << "never reached again";
  ASSERT_TRUE(waitFor([&] { return !audioOutputDevices(*audio).empty(); }));
  // The new server counts its objects from 0 again; ours never name an
  // object of the server before.
  for (const auto& device : audioOutputDevices(*audio)) {
    for (const auto& old : devicesBefore) EXPECT_NE(device.id, old.id) << device.name;
  }
  // Nor are the tap and aggregate of the server before this one's, though
  // its speaker has the same name: they went with their server, and only
  // destroying them is still answered.
  std::optional<std::string> uid;
  EXPECT_EQ(audio->getPropertyString(oldAggregate, {p::selector::deviceUID}, uid),
            p::status::badObject);
  EXPECT_EQ(audio->getPropertyString(oldTap, {p::selector::tapUID}, uid), p::status::badObject);
  EXPECT_EQ(audio->deviceStart(oldAggregate, oldProc), p::status::badObject);
  EXPECT_EQ(audio->destroyIOProcID(oldAggregate, oldProc), p::status::ok);
  EXPECT_EQ(audio->destroyAggregateDevice(oldAggregate), p::status::ok);
  EXPECT_EQ(audio->destroyProcessTap(oldTap), p::status::ok);

  const AudioProcess call = startCallWorld();
  ASSERT_NE(call.id, 0u);
  auto engine = std::make_unique<CaptureEngine>(captureEnv());
  const auto file = store.directory() / "rec-again.m4a";
  const auto started = std::chrono::steady_clock::now();
  engine->start(call, file, true);
  const double from = settle(*engine, true, started);
  sleepFor(1.5);
  const auto result = engine->stop();
  ASSERT_TRUE(result);
  double end = 0;
  const auto audioFile = decoded(file, end);
  const int rate = audioFile.sampleRate;
  EXPECT_GT(test::shareAbove(test::blockPowers(audioFile.right, rate, 440, from, end), 0.1), 0.8);
  EXPECT_GT(test::shareAbove(test::blockPowers(audioFile.left, rate, 300, from, end), 0.1), 0.8);
  EXPECT_GT(test::shareBelow(test::blockPowers(audioFile.right, rate, 1000, 0, end), 0.02), 0.95);
  EXPECT_EQ(test::roughSides(audioFile.left, 300, audioFile.right, 440, rate, from, end), "");
}

}  // namespace
}  // namespace quorbel
