// The capture engine recording for real on PipeWire: the call app's tap and
// the microphone, all output, a default-speaker switch, a daemon that goes
// away and one that comes back, each read back from the AAC file.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

#include "desktop/capture/audio_device_queries.h"
#include "tests/desktop/capture/decoded_audio.h"
#include "tests/desktop/capture_pipewire/real_audio.h"
#include "tests/support/pid_namespace.h"
#include "tests/support/tone_purity.h"

namespace quorbel {
namespace {

namespace p = platform;
using test::RealAudio;

std::string spansText(const test::Spans& spans) {
  std::string out;
  for (const auto& [a, b] : spans) out += std::to_string(a) + "-" + std::to_string(b) + " s ";
  return out;
}

// When, on the monotonic clock, the file's first frame was heard: the last
// cycle stored began at `lastHostSeconds`, and the file held its frames
// and all before them (a cycle is at most 1024 frames here).
double firstFrameOf(const RingState& ring) {
  return ring.lastHostSeconds - static_cast<double>(ring.framesIn - 1024) / 48000.0;
}

// The seconds of our file, on the grid that roughSides judges from `from`,
// where the stock recorder that wrote `stockFile` (its first frame at
// `stockBegan`, ours at `fileBegan`, both monotonic seconds) found the tone
// at `hz` as rough: the sound was so before anything of ours took it. Each
// is laid inside its second of ours, so that it excuses that one alone.
// `text`: what the stock recorder measured, for a failure's message.
test::Spans roughInStockToo(const std::filesystem::path& stockFile, double stockBegan, double hz,
                            double fileBegan, double from, double end, std::string& text) {
  const auto stock = test::readFloatWav(stockFile);
  const double shift = fileBegan - stockBegan;
  const double stockEnd = static_cast<double>(stock.size()) / 48000.0;
  const auto windows = test::tonePurity(stock, 48000, hz, from + shift, std::min(end + shift, stockEnd));
  text = test::purityText(windows);
  test::Spans out;
  for (const auto& window : test::roughWindows(windows)) {
    const double at = window.startSec - shift;
    out.emplace_back(at + 0.1, at + 0.9);
  }
  return out;
}

class PipeWireCapture : public RealAudio {
 protected:
  // The call world: 300 Hz into the microphone, the call app playing 440 Hz,
  // another process playing 1 kHz. Answers the call app's process.
  AudioProcess startCallWorld() {
    feedMic(300);
    const pid_t call = tone("call", 440).pid();
    const pid_t player = tone("play", 1000).pid();
    std::optional<AudioProcess> found;
    EXPECT_TRUE(waitFor([&] {
      found = processOf(call);
      auto other = processOf(player);
      return found && other && processFlag(found->id, p::selector::processIsRunningInput) == 1 &&
             processFlag(found->id, p::selector::processIsRunningOutput) == 1 &&
             processFlag(other->id, p::selector::processIsRunningOutput) == 1;
    })) << "the call world never came up";
    return found.value_or(AudioProcess{});
  }

  // Seconds from `started` until the call (when asked) and the microphone
  // (when asked) reach the ring: our links take a moment to be made, more
  // on a loaded machine. Blocks before that are not judged.
  double settleSince(CaptureEngine& engine, std::chrono::steady_clock::time_point started, bool mic,
                     bool call) {
    EXPECT_TRUE(waitFor([&] {
      const RingState s = engine.ringState();
      return (!call || s.sysMax > 0.3f) && (!mic || s.micMax > 0.3f);
    })) << "nothing reached the ring";
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() + 0.2;
  }
  double settle(CaptureEngine& engine, bool mic) {
    return settleSince(engine, std::chrono::steady_clock::now(), mic, true);
  }

  // Where, in the file's time, the capture kept silence for want of one
  // side's half (the microphone's, or the call's): the machine left the
  // capture's thread or that node unscheduled for a cycle. The file's first
  // frame is known to within a cycle, hence a cycle's slack either side.
  test::Spans keptSilences(double firstFrame, bool microphone) const {
    constexpr double cycle = 1024.0 / 48000.0;
    test::Spans out;
    for (const auto& silence : audio->keptSilences()) {
      if (microphone ? !silence.microphone : !silence.call) continue;
      const double at = silence.startSeconds - firstFrame;
      out.emplace_back(at - cycle, at + silence.seconds + cycle);
    }
    return out;
  }

  // Both sides as clean as the encoder leaves a tone (where both are quiet
  // at once, left out), each but for the cycles the capture kept as silence
  // for want of its half: the daemon's clock says it did not run that node
  // for them, so no recorder of that port could have heard them either.
  // A side whose `hz` is 0 is not judged.
  // Seconds in `roughThere` (the microphone's, the call's) are not judged
  // either: a stock recorder of that port found them as rough.
  std::string roughSidesButKept(const test::DecodedAudio& audioFile, double micHz, double callHz,
                                double from, double end, double firstFrame,
                                const std::array<test::Spans, 2>& roughThere = {}) const {
    std::string out;
    for (const bool microphone : {true, false}) {
      if ((microphone ? micHz : callHz) <= 0) continue;
      test::Spans kept = keptSilences(firstFrame, microphone);
      const test::Spans& there = roughThere[microphone ? 0 : 1];
      kept.insert(kept.end(), there.begin(), there.end());
      const std::string rough =
          test::roughSides(audioFile.left, microphone ? micHz : 0, audioFile.right,
                           microphone ? 0 : callHz, audioFile.sampleRate, from, end, false, kept);
      if (!rough.empty()) out += (out.empty() ? "" : "; ") + rough + " (kept: " + spansText(kept) + ")";
    }
    return out;
  }

  static void sleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  }

  // The users' links into the speaker, from the daemon's own listing (our
  // silence anchor's are ours and come and go with the capture).
  static std::string linksIntoSpeaker() {
    std::string out;
    test::runCommand({"pw-link", "-l", "-I"}, &out);
    std::string lines;
    std::size_t at = 0;
    std::string current;
    while (at < out.size()) {
      const auto end = out.find('\n', at);
      const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? out.size() : end + 1;
      if (line.find("test-speaker:playback") != std::string::npos && line.find("|<-") == std::string::npos) {
        current = line;
      } else if (!current.empty() && line.find("|<-") != std::string::npos &&
                 line.find("quorbel") == std::string::npos) {
        lines += current + " " + line + "\n";
      } else if (line.find("|") == std::string::npos) {
        current.clear();
      }
    }
    return lines;
  }
};

TEST_F(PipeWireCapture, RecordsTheCallAppAndTheMicrophoneButNotOtherSound) {
  const AudioProcess call = startCallWorld();
  ASSERT_NE(call.id, 0u);
  const std::string routingBefore = linksIntoSpeaker();
  ASSERT_FALSE(routingBefore.empty());

  auto engine = std::make_unique<CaptureEngine>(captureEnv());
  const auto file = store.directory() / "rec-call.m4a";
  engine->start(call, file, true);
  const double from = settle(*engine, true);
  // Where the machine grants it, the capture runs at real-time priority,
  // so that a busy machine cannot make it miss the graph's cycles.
  if (realtimeGranted()) {
    EXPECT_TRUE(aThreadOfOursRunsRealtime());
  }
  sleepFor(1.0);
  // The tap adds links of its own and leaves the user's routing alone.
  EXPECT_EQ(linksIntoSpeaker(), routingBefore);
  sleepFor(1.5);
  const double firstFrame = firstFrameOf(engine->ringState());
  const auto result = engine->stop();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outputURL, file);
  EXPECT_EQ(result->micTrack, 0);
  EXPECT_GT(result->micMax, 0.3f);
  EXPECT_GT(result->sysMax, 0.3f);
  EXPECT_EQ(linksIntoSpeaker(), routingBefore);

  const auto audioFile = test::decodeAudioFile(file);
  ASSERT_EQ(audioFile.sampleRate, 48000);
  const double end = static_cast<double>(audioFile.left.size()) / 48000.0 - 0.2;
  const int rate = audioFile.sampleRate;
  // Per 100 ms block after the links settled: the microphone on the left,
  // the call on the right, the other player nowhere.
  EXPECT_GT(test::shareAbove(test::blockPowers(audioFile.left, rate, 300, from, end), 0.1), 0.8);
  EXPECT_GT(test::shareAbove(test::blockPowers(audioFile.right, rate, 440, from, end), 0.1), 0.8);
  EXPECT_GT(test::shareBelow(test::blockPowers(audioFile.right, rate, 1000, 0, end), 0.02), 0.95);
  EXPECT_GT(test::shareBelow(test::blockPowers(audioFile.left, rate, 1000, 0, end), 0.02), 0.95);
  EXPECT_GT(test::shareBelow(test::blockPowers(audioFile.right, rate, 300, 0, end), 0.02), 0.95);
  // Both sides as clean as the encoder leaves a tone, every second.
  EXPECT_EQ(roughSidesButKept(audioFile, 300, 440, from, end, firstFrame), "");
}

// A program that records over one PulseAudio connection and plays the far
// side over another (a browser's audio service does): its far side is the
// call when the pid and name it reports hold, also from a sandbox's pid
// namespace (a Flatpak's), where it reports another pid than ours for it;
// a false report takes nothing and is logged once.
TEST_F(PipeWireCapture, APulseAudioCallAppsFarSideComesFromItsOtherConnection) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::vector<std::string> wrapper;
    bool farSide;
  };
  const std::vector<std::string> sandbox = test::pidNamespaceWrapper();
  const Case cases[] = {
      {"an honest report", {}, {}, true},
      {"a report naming another program", {"PULSE_PROP=application.process.binary=zoom"}, {},
       false},
      {"a program in a pid namespace of its own", {}, sandbox, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t linesBefore = audioLog().size();
    feedMic(300);
    tone("play", 1000);
    pid_t call = pulseCall(440, c.environment, c.wrapper).pid();
    if (!c.wrapper.empty()) {
      const auto inside = test::programInPidNamespace(call);
      if (!inside) GTEST_SKIP() << test::kNoPidNamespace;
      call = *inside;
    }
    // Listed under the pid this machine knows it by; a false report names
    // none.
    const pid_t listed = c.farSide ? call : -1;
    std::optional<AudioProcess> holder;
    ASSERT_TRUE(waitFor([&] {
      holder = processOf(listed, true);
      return holder.has_value();
    })) << "the PulseAudio call app never held the microphone";

    // What the speakers play, beside ours: a cycle the call app's audio
    // server runs late is silent there as it is in ours.
    const auto speaker = dir / "speaker.wav";
    const double speakerBegan = c.farSide ? recordSpeaker(speaker) : 0;
    ASSERT_GE(speakerBegan, 0) << "the speakers' recorder never wrote";
    test::ChildProgram* speakerRecorder = c.farSide ? children.back().get() : nullptr;
    auto engine = std::make_unique<CaptureEngine>(captureEnv());
    const auto file = store.directory() / "rec-pulse.m4a";
    const auto started = std::chrono::steady_clock::now();
    engine->start(*holder, file, true);
    const double from = settleSince(*engine, started, true, c.farSide);
    // Long enough that whole seconds are left to judge when a loaded
    // machine starts the recording's first cycle late, or makes the
    // capture miss cycles in two of them.
    sleepFor(4.0);
    const double firstFrame = firstFrameOf(engine->ringState());
    const auto result = engine->stop();
    ASSERT_TRUE(result);

    const auto audioFile = test::decodeAudioFile(file);
    const int rate = audioFile.sampleRate;
    const double end = static_cast<double>(audioFile.right.size()) / rate - 0.2;
    const auto far = test::blockPowers(audioFile.right, rate, 440, from, end);
    if (c.farSide) {
      EXPECT_GT(test::shareAbove(far, 0.1), 0.8) << test::powersText(far);
    } else {
      EXPECT_GT(test::shareBelow(far, 0.02), 0.95) << test::powersText(far);
    }
    EXPECT_GT(test::shareBelow(test::blockPowers(audioFile.right, rate, 1000, 0, end), 0.02), 0.95);
    EXPECT_GT(test::shareAbove(test::blockPowers(audioFile.left, rate, 300, from, end), 0.1), 0.8);
    // The microphone's side, but for the cycles the capture kept as
    // silence for want of its half (the machine left the capture's thread,
    // or the microphone, unscheduled): by design those are silent on both
    // sides, and with no far side to show it, the capture tells them. The
    // file's first frame is known to within a cycle.
    const test::Spans kept = keptSilences(firstFrame, true);
    const test::Spans keptCall = keptSilences(firstFrame, false);
    EXPECT_EQ(test::roughSides(audioFile.left, 300, audioFile.right, 0, rate, from, end, false,
                               kept),
              "")
        << "kept: " << spansText(kept);
    // The far side, judged against what the speakers played: a silence
    // they had too (the call app's audio server ran a cycle late, and no
    // one after it could hear that cycle) is no fault of ours, and the
    // seconds around it are left out; one of ours alone is judged.
    if (speakerRecorder != nullptr) {
      speakerRecorder->stop();
      const auto speakers = test::readFloatWav(speaker);
      const double speakerEnd = static_cast<double>(speakers.size()) / rate - 0.2;
      const test::Spans silent = test::toneDropouts(speakers, rate, 440, 0.2, speakerEnd);
      const double offset = firstFrame - speakerBegan;
      const test::Spans ours = test::dropouts(audioFile.right, rate, from, end);
      const test::Spans excused = test::heardThere(ours, silent, offset);
      EXPECT_EQ(test::roughSides(audioFile.left, 0, audioFile.right, 440, rate, from, end, false,
                                 excused),
                "")
          << "the speakers' silences (their time, " << offset << " s after ours): "
          << spansText(silent) << "\nours: " << spansText(ours) << "\nexcused: "
          << spansText(excused) << "\nkept for want of the call's half: " << spansText(keptCall);
    }

    auto lines = audioLog();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(linesBefore));
    EXPECT_EQ(lines.size(), c.farSide ? 0u : 1u) << (lines.empty() ? "" : lines.front());
    // The sandbox's first process leaves with the program it runs.
    if (!c.wrapper.empty()) ::kill(call, SIGTERM);
    children.clear();
    ASSERT_TRUE(waitFor([&] { return !processOf(listed).has_value(); }));
    std::filesystem::remove(file);
  }
}

// The call app sandboxed, and beside it another sandbox running a program
// of its name under the same pid there (another window of the same
// Flatpak): the one connected to the server is the one that spoke. When
// both are, nothing tells them apart, and the log says so.
TEST_F(PipeWireCapture, ASandboxedCallAppBesideAnotherOfItsNameIsTheOneConnectedToTheServer) {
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
    feedMic(300);
    // The other one first, connected (when it is) before the call app's
    // claim is first checked.
    const auto other =
        test::programInPidNamespace(pulseCall(660, {}, test::pidNamespaceWrapper(), c.otherMode).pid());
    if (!other) GTEST_SKIP() << test::kNoPidNamespace;
    if (std::string(c.otherMode) == "play") {
      ASSERT_TRUE(waitFor([&] { return test::pulseClientsNamed("pulse_call") == 1; }));
    }
    const auto call = test::programInPidNamespace(pulseCall(440, {}, test::pidNamespaceWrapper()).pid());
    ASSERT_TRUE(call);
    const pid_t listed = c.farSide ? *call : -1;
    std::optional<AudioProcess> holder;
    ASSERT_TRUE(waitFor([&] {
      holder = processOf(listed, true);
      return holder.has_value();
    })) << "the sandboxed call app never held the microphone";

    auto engine = std::make_unique<CaptureEngine>(captureEnv());
    const auto file = store.directory() / "rec-sandboxes.m4a";
    const auto started = std::chrono::steady_clock::now();
    engine->start(*holder, file, true);
    const double from = settleSince(*engine, started, true, c.farSide);
    // Long enough that whole seconds are left to judge: a second and a
    // half after the settle leaves one, or none when the first cycles come
    // a little late.
    sleepFor(3.0);
    const double firstFrame = firstFrameOf(engine->ringState());
    const auto result = engine->stop();
    ASSERT_TRUE(result);

    const auto audioFile = test::decodeAudioFile(file);
    const int rate = audioFile.sampleRate;
    const double end = static_cast<double>(audioFile.right.size()) / rate - 0.2;
    const auto far = test::blockPowers(audioFile.right, rate, 440, from, end);
    if (c.farSide) {
      EXPECT_GT(test::shareAbove(far, 0.1), 0.8) << test::powersText(far);
    } else {
      EXPECT_GT(test::shareBelow(far, 0.02), 0.95) << test::powersText(far);
    }
    const auto stranger = test::blockPowers(audioFile.right, rate, 660, 0, end);
    EXPECT_GT(test::shareBelow(stranger, 0.02), 0.95) << test::powersText(stranger);
    EXPECT_EQ(roughSidesButKept(audioFile, 300, c.farSide ? 440 : 0, from, end, firstFrame), "");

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

TEST_F(PipeWireCapture, AllOutputHearsEveryPlayer) {
  startCallWorld();
  auto engine = std::make_unique<CaptureEngine>(captureEnv());
  const auto file = store.directory() / "rec-all.m4a";
  engine->start(std::nullopt, file, false);
  const double from = settle(*engine, false);
  sleepFor(2.0);
  const auto result = engine->stop();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->micTrack, -1);

  const auto audioFile = test::decodeAudioFile(file);
  const int rate = audioFile.sampleRate;
  const double end = static_cast<double>(audioFile.right.size()) / rate - 0.2;
  const auto call = test::blockPowers(audioFile.right, rate, 440, from, end);
  const auto other = test::blockPowers(audioFile.right, rate, 1000, from, end);
  EXPECT_GT(test::shareAbove(call, 0.1), 0.8) << test::powersText(call);
  EXPECT_GT(test::shareAbove(other, 0.1), 0.8) << test::powersText(other);
  EXPECT_GT(test::shareBelow(test::blockPowers(audioFile.left, rate, 300, 0, end), 0.02), 0.95);
}

TEST_F(PipeWireCapture, ADefaultSpeakerSwitchRebuildsAndKeepsTheRecordingWhole) {
  const AudioProcess call = startCallWorld();
  ASSERT_EQ(test::runCommand({"pactl", "load-module", "module-null-sink",
                              "sink_name=second-speaker"}),
            0);
  ASSERT_TRUE(waitFor([&] { return audioOutputDevices(*audio).size() == 2; }));
  // Stock recorders of the microphone and of the call app's port through
  // the switch: the daemon moving the call to the other speaker moves all
  // that is linked to it, the microphone too, onto that speaker's clock,
  // and what the move itself leaves rough is heard by every recorder.
  const auto micStock = dir / "stock-mic.wav";
  const auto callStock = dir / "stock-call.wav";
  stockRecorderOfMicrophone(micStock);
  ASSERT_NO_FATAL_FAILURE(stockRecorderOf(call, callStock));
  const double micStockBegan = test::recordingBegan(micStock, test::steadySeconds);
  const double callStockBegan = test::recordingBegan(callStock, test::steadySeconds);
  ASSERT_GE(micStockBegan, 0) << "the microphone's stock recorder never wrote";
  ASSERT_GE(callStockBegan, 0) << "the call's stock recorder never wrote";

  auto engine = std::make_unique<CaptureEngine>(captureEnv());
  const auto file = store.directory() / "rec-switch.m4a";
  engine->start(call, file, true);
  // The file's time runs from its first frame: the frames already in when
  // a poll first sees some (a loaded machine may wake it late) came before.
  std::int64_t framesSeen = 0;
  ASSERT_TRUE(waitFor([&] { return (framesSeen = engine->ringState().framesIn) > 0; }));
  const auto firstFrame = std::chrono::steady_clock::now() -
                          std::chrono::microseconds(framesSeen * 1'000'000 / 48000);
  const double from = settle(*engine, true);
  // Taken before the rebuild, whose bridged gap the ring counts too.
  const double firstFrameAt = firstFrameOf(engine->ringState());
  sleepFor(1.0);
  const auto switchAsked = std::chrono::steady_clock::now();
  ASSERT_EQ(test::runCommand({"pactl", "set-default-sink", "second-speaker"}), 0);
  // The engine looks once a second; a starved daemon can take a while to
  // move the default, so the bound is wide and a quick rebuild ends it early.
  ASSERT_TRUE(waitFor([&] { return engine->rebuilds() >= 1; }, 20)) << "no rebuild after the switch";
  sleepFor(4.0);
  // The file holds what was heard until the stop was asked for; the stop's
  // own work (the encoder's flush) takes longer on a busy machine.
  const auto stopAsked = std::chrono::steady_clock::now();
  const auto result = engine->stop();
  const auto seconds = [&](auto to) { return std::chrono::duration<double>(to - firstFrame).count(); };
  const double untilAsked = seconds(stopAsked);
  const double untilStopped = seconds(std::chrono::steady_clock::now());
  ASSERT_TRUE(result);
  EXPECT_GE(result->rebuilds, 1);
  EXPECT_GE(result->seconds, untilAsked * 0.98)
      << "audio lost at the rebuild; its gap kept as silence: "
      << static_cast<double>(engine->ringState().bridgedFrames) / 48000.0 << " s";
  EXPECT_LE(result->seconds, untilStopped * 1.02);

  // The call is still heard after the switch: the user's stream moved with
  // the default and our links followed it.
  const auto audioFile = test::decodeAudioFile(file);
  const int rate = audioFile.sampleRate;
  const double end = static_cast<double>(audioFile.right.size()) / rate - 0.2;
  const auto tail = test::blockPowers(audioFile.right, rate, 440, end - 1.0, end);
  EXPECT_GT(test::shareAbove(tail, 0.1), 0.8);
  EXPECT_GT(test::shareAbove(test::blockPowers(audioFile.left, rate, 300, end - 1.0, end), 0.1),
             0.8);
  // Before, across and after the rebuild (its gap, silence on both sides,
  // left out), both sides as clean as the stock recorders heard them. A
  // cycle lost or heard twice is rough in the second that holds it, less so
  // near that second's edge: the seconds are laid four ways, a quarter of a
  // second apart, so that one has it in its middle.
  const double fileBegan = std::chrono::duration<double>(firstFrame.time_since_epoch()).count();
  for (const double shift : {0.0, 0.25, 0.5, 0.75}) {
    std::string micThere;
    std::string callThere;
    const std::array<test::Spans, 2> roughThere{
        roughInStockToo(micStock, micStockBegan, 300, fileBegan, from + shift, end, micThere),
        roughInStockToo(callStock, callStockBegan, 440, fileBegan, from + shift, end, callThere)};
    EXPECT_EQ(roughSidesButKept(audioFile, 300, 440, from + shift, end, firstFrameAt, roughThere),
              "")
        << "the switch asked at " << seconds(switchAsked)
        << " s\nthe microphone's stock recorder: " << micThere
        << "\nthe call's stock recorder: " << callThere;
  }
}

TEST_F(PipeWireCapture, ADaemonThatGoesAwayEndsTheCaptureWithTheFileKept) {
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
  // Nothing new can be built on a daemon that is gone.
  p::AudioObjectID tap = 0;
  EXPECT_NE(audio->createProcessTap(p::TapDescription::stereoMixdownOf({call.id}), tap),
            p::status::ok);
}

TEST_F(PipeWireCapture, ADaemonThatRestartsIsReachedAgainAndTheNextCallRecorded) {
  const AudioProcess before = startCallWorld();
  const auto devicesBefore = audioOutputDevices(*audio);
  ASSERT_FALSE(devicesBefore.empty());
  // A tap and an aggregate of the daemon before, not started.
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

  daemon = std::make_unique<test::PipeWireDaemon>(dir / "pipewire");
  ASSERT_TRUE(daemon->ready()) << daemon->failure();
  ASSERT_TRUE(waitFor([&] { return audio->connected(); }, 20)) << "never reached again";
  ASSERT_TRUE(waitFor([&] { return !audioOutputDevices(*audio).empty(); }));
  // The new daemon counts its objects from the start again; ours never
  // name an object of the daemon before.
  for (const auto& device : audioOutputDevices(*audio)) {
    for (const auto& old : devicesBefore) EXPECT_NE(device.id, old.id) << device.name;
  }
  // Nor are the tap and aggregate of the daemon before this one's, though
  // its speaker has the same name: they went with their daemon, and only
  // destroying them is still answered.
  std::optional<std::string> uid;
  EXPECT_EQ(audio->getPropertyString(oldAggregate, {p::selector::deviceUID}, uid), p::status::badObject);
  EXPECT_EQ(audio->getPropertyString(oldTap, {p::selector::tapUID}, uid), p::status::badObject);
  EXPECT_EQ(audio->deviceStart(oldAggregate, oldProc), p::status::badObject);
  EXPECT_EQ(audio->destroyIOProcID(oldAggregate, oldProc), p::status::ok);
  EXPECT_EQ(audio->destroyAggregateDevice(oldAggregate), p::status::ok);
  EXPECT_EQ(audio->destroyProcessTap(oldTap), p::status::ok);

  const AudioProcess call = startCallWorld();
  ASSERT_NE(call.id, 0u);
  auto engine = std::make_unique<CaptureEngine>(captureEnv());
  const auto file = store.directory() / "rec-again.m4a";
  engine->start(call, file, true);
  const double from = settle(*engine, true);
  // Long enough that a cycle the busy machine left unrun still leaves a
  // whole second to judge.
  sleepFor(3.0);
  const double firstFrame = firstFrameOf(engine->ringState());
  const auto result = engine->stop();
  ASSERT_TRUE(result);
  const auto audioFile = test::decodeAudioFile(file);
  const int rate = audioFile.sampleRate;
  const double end = static_cast<double>(audioFile.right.size()) / rate - 0.2;
  EXPECT_GT(test::shareAbove(test::blockPowers(audioFile.right, rate, 440, from, end), 0.1), 0.8);
  EXPECT_GT(test::shareAbove(test::blockPowers(audioFile.left, rate, 300, from, end), 0.1), 0.8);
  EXPECT_GT(test::shareBelow(test::blockPowers(audioFile.right, rate, 1000, 0, end), 0.02), 0.95);
  EXPECT_EQ(roughSidesButKept(audioFile, 300, 440, from, end, firstFrame), "");
}

}  // namespace
}  // namespace quorbel
