// Both sides of a PipeWire recording, read back from the AAC file, are as
// clean as what they copy, taken at the same time from the same port by the
// stock recorder: the call app's own output, and a microphone that another
// program holds too.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <signal.h>

#include "tests/desktop/capture/decoded_audio.h"
#include "tests/desktop/capture_pipewire/real_audio.h"
#include "tests/support/talk_pattern.h"
#include "tests/support/tone_purity.h"

namespace quorbel {
namespace {

namespace p = platform;
using test::RealAudio;

// Whether `pid` waits to write into a pipe nobody empties.
bool waitsOnAFullPipe(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  in >> where;
  return where.find("pipe_write") != std::string::npos;
}

// The cleanest window of a stock recording: the sound itself, before
// anything of ours, is as clean as a tone gets somewhere in it.
double cleanestDb(const std::vector<test::PurityWindow>& windows) {
  return std::min_element(windows.begin(), windows.end(), [](const auto& a, const auto& b) {
           return a.outsideDb < b.outsideDb;
         })->outsideDb;
}

// The seconds of a recording begun at wall time `began` that hold a phrase
// the stock recorder, begun at `stockBegan`, found rough as well: the sound
// was rough before anything of ours took it. Phrases are three seconds
// apart on the wall clock, so knowing both starts to within a second tells
// which is which.
test::Spans roughBeforeUs(const std::vector<test::PurityWindow>& stock, double stockBegan,
                          double began) {
  test::Spans out;
  for (const auto& window : test::roughWindows(stock)) {
    const double at = stockBegan + window.startSec - began;
    out.emplace_back(at - 1.0, at + 2.0);
  }
  return out;
}

class PipeWirePurity : public RealAudio {
 protected:
  // The call app playing `hz`, once it holds the microphone and plays;
  // none if it never came up. `manner`: pw_tone's "talk" or "stall", or a
  // steady tone.
  std::optional<AudioProcess> callApp(double hz, const std::string& manner = "") {
    std::vector<std::string> argv{QUORBEL_PW_TONE, "call", std::to_string(hz)};
    if (!manner.empty()) argv.push_back(manner);
    children.push_back(std::make_unique<test::ChildProgram>(argv));
    const pid_t pid = children.back()->pid();
    std::optional<AudioProcess> call;
    const bool up = waitFor([&] {
      call = processOf(pid);
      return call && processFlag(call->id, p::selector::processIsRunningInput) == 1 &&
             processFlag(call->id, p::selector::processIsRunningOutput) == 1;
    });
    return up ? call : std::nullopt;
  }

  // Starts `engine` recording `call` into `file`; the seconds until both
  // sides reached its ring, none when they never did.
  std::optional<double> startUntilBothSides(CaptureEngine& engine, const AudioProcess& call,
                                            const std::filesystem::path& file) {
    const auto started = std::chrono::steady_clock::now();
    engine.start(call, file, true);
    if (!waitFor([&] {
          const RingState s = engine.ringState();
          return s.sysMax > 0.3f && s.micMax > 0.3f;
        })) {
      return std::nullopt;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  // Records `call` for `seconds` once both sides reach the ring; `from`:
  // where in the file, in seconds, both sides have begun.
  void record(const AudioProcess& call, const std::string& name, int seconds,
              test::DecodedAudio& out, double& from) {
    auto engine = std::make_unique<CaptureEngine>(captureEnv());
    const auto file = store.directory() / name;
    const auto reached = startUntilBothSides(*engine, call, file);
    ASSERT_TRUE(reached) << "nothing reached the ring";
    from = *reached + 0.5;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ASSERT_TRUE(engine->stop());
    out = test::decodeAudioFile(file);
    ASSERT_EQ(out.sampleRate, 48000);
  }
};

// The spans of `a` that overlap none of `b`.
test::Spans apart(const test::Spans& a, const test::Spans& b) {
  test::Spans out;
  const test::Spans both = test::overlapping(a, b);
  for (const auto& span : a) {
    if (std::find(both.begin(), both.end(), span) == both.end()) out.push_back(span);
  }
  return out;
}

// Spans less than a few blocks apart as one: a cycle of silence that does
// not begin on a block's edge reads as two.
test::Spans merged(const test::Spans& spans) {
  test::Spans out;
  for (const auto& span : spans) {
    if (!out.empty() && span.first - out.back().second < 0.05) {
      out.back().second = std::max(out.back().second, span.second);
    } else {
      out.push_back(span);
    }
  }
  return out;
}

TEST_F(PipeWirePurity, TheFarSideIsAsCleanAsTheStockRecorderOfTheSamePort) {
  feedMic(300);
  const std::optional<AudioProcess> call = callApp(440);
  ASSERT_TRUE(call) << "the call app never came up";
  const auto reference = dir / "reference.wav";
  ASSERT_NO_FATAL_FAILURE(stockRecorderOf(*call, reference));

  // Long enough that a loaded machine, which makes the capture miss
  // cycles now and then, still leaves whole seconds to judge.
  test::DecodedAudio audioFile;
  double from = 0;
  ASSERT_NO_FATAL_FAILURE(record(*call, "rec-purity.m4a", 10, audioFile, from));
  children.back()->stop();

  const double end = static_cast<double>(audioFile.right.size()) / 48000.0 - 0.5;
  // Cycles the machine did not run our capture for are silence on both
  // sides at once, by design: the file keeps wall time. A second holding
  // such a gap says nothing of how clean the sound around it is; a gap on
  // one side alone is no such thing and is judged.
  const test::Spans gaps = test::overlapping(test::dropouts(audioFile.right, 48000, from, end),
                                             test::dropouts(audioFile.left, 48000, from, end));
  const auto far = test::outside(test::tonePurity(audioFile.right, 48000, 440, from, end), gaps);
  const auto mic = test::outside(test::tonePurity(audioFile.left, 48000, 300, from, end), gaps);
  const auto stock = test::readFloatWav(reference);
  // The stock recorder's first and last second hold its link being made
  // and its stop; a loaded machine may make it miss cycles too.
  const auto stockSeconds = static_cast<double>(stock.size()) / 48000.0;
  const auto clean = test::outside(test::tonePurity(stock, 48000, 440, 1.0, stockSeconds - 1.0),
                                   test::dropouts(stock, 48000, 1.0, stockSeconds - 1.0));

  ASSERT_GE(far.size(), 2u) << gaps.size() << " gaps on both sides; " << test::purityText(far);
  ASSERT_GE(clean.size(), 3u) << test::purityText(clean);
  // The app's own output is clean (no encoder there): what our file shows
  // beyond the encoder's floor is ours.
  EXPECT_LT(cleanestDb(clean), -60) << "stock: " << test::purityText(clean);
  EXPECT_TRUE(test::roughWindows(mic).empty()) << "microphone: " << test::purityText(mic);
  EXPECT_TRUE(test::roughWindows(far).empty())
      << "far side: " << test::purityText(far) << "\nstock: " << test::purityText(clean);
}

// A call app whose playback cycle now and then ends after the next cycle
// began (a busy browser, a loaded machine). The graph cannot wait for it:
// the speakers play silence for the cycle it missed, its late buffer in
// the next one, and what it made meanwhile is never taken by anyone. A
// stock recorder of its port writes down only what it is handed, one cycle
// short at every stall, its file shorter than the call. Ours keeps the
// call's time as the speakers do: a cycle of silence where they had one,
// nothing shifted, and the far side as clean as the speakers' between.
TEST_F(PipeWirePurity, TheFarSideOfACallAppWhoseCyclesRunLateIsWhatTheSpeakersPlayed) {
  feedMic(300);
  const std::optional<AudioProcess> call = callApp(440, "stall");
  ASSERT_TRUE(call) << "the call app never came up";
  const auto reference = dir / "reference.wav";
  ASSERT_NO_FATAL_FAILURE(stockRecorderOf(*call, reference));
  // What the speakers played: the monitor of the only output.
  const auto speaker = dir / "speaker.wav";
  ASSERT_GE(recordSpeaker(speaker), 0) << "the speakers' recorder never wrote";

  // Five of the call app's stalls, two seconds apart.
  test::DecodedAudio audioFile;
  double from = 0;
  ASSERT_NO_FATAL_FAILURE(record(*call, "rec-purity-late.m4a", 10, audioFile, from));
  children[children.size() - 2]->stop();
  children.back()->stop();

  const double end = static_cast<double>(audioFile.right.size()) / 48000.0 - 0.5;
  // Silence on both sides at once is the capture's own missed cycles, kept
  // in the file's time by design; the call app's stalls are the far
  // side's alone.
  const test::Spans farGaps = test::dropouts(audioFile.right, 48000, from, end);
  const test::Spans stalls =
      merged(apart(farGaps, test::dropouts(audioFile.left, 48000, from, end)));
  const auto played = test::readFloatWav(speaker);
  const double playedEnd = static_cast<double>(played.size()) / 48000.0 - 1.0;
  const test::Spans silences = merged(test::dropouts(played, 48000, 1.0, playedEnd));
  const auto stock = test::readFloatWav(reference);
  const auto stockSeconds = static_cast<double>(stock.size()) / 48000.0;
  const test::Spans stockGaps = test::dropouts(stock, 48000, 1.0, stockSeconds - 1.0);
  const auto stockPurity = test::tonePurity(stock, 48000, 440, 1.0, stockSeconds - 1.0);
  const auto spansText = [](const test::Spans& spans) {
    std::string out;
    for (const auto& [a, b] : spans) out += std::to_string(a) + "-" + std::to_string(b) + " s ";
    return out;
  };
  const std::string seen = "ours: " + spansText(stalls) + "\nspeakers: " + spansText(silences) +
                           "\nstock: " + spansText(stockGaps) + test::purityText(stockPurity);

  // The stalls were real: the speakers fell silent for them.
  const double playedSeconds = playedEnd - 1.0;
  ASSERT_GE(silences.size(), 3u) << seen;
  // As many silences in ours, for as long as the call, as the speakers had:
  // none left out by closing up the call's time, none added.
  const double perSecond = static_cast<double>(silences.size()) / playedSeconds;
  EXPECT_NEAR(static_cast<double>(stalls.size()) / (end - from), perSecond, 0.2) << seen;
  for (const auto& [a, b] : stalls) EXPECT_LT(b - a, 0.1) << seen;
  // Between them, the far side is as clean as a tone gets after our encoder.
  const auto far = test::outside(test::tonePurity(audioFile.right, 48000, 440, from, end), farGaps);
  ASSERT_GE(far.size(), 2u) << test::purityText(far) << "\n" << seen;
  EXPECT_TRUE(test::roughWindows(far).empty()) << "far side: " << test::purityText(far) << "\n"
                                               << seen;
  const auto mic = test::outside(test::tonePurity(audioFile.left, 48000, 300, from, end),
                                 test::dropouts(audioFile.left, 48000, from, end));
  EXPECT_TRUE(test::roughWindows(mic).empty()) << "microphone: " << test::purityText(mic);
}

TEST_F(PipeWirePurity, AMicrophoneTakenLateAndHeldTwiceIsAsCleanAsTheStockRecorderOfIt) {
  // A desktop's microphone hears its user before any call takes it: the
  // feed fills the source's pipe and waits, and from then on runs at the
  // pace the server empties the pipe, a page at a time.
  const pid_t feed = feedMic(300, true).pid();
  ASSERT_TRUE(waitFor([&] { return waitsOnAFullPipe(feed); }))
      << "the microphone's feed never filled its pipe";
  // Another program holds the same microphone all along, as a browser that
  // is in the call does: the stock recorder, nothing of ours in its way.
  const auto reference = dir / "microphone.wav";
  stockRecorderOfMicrophone(reference);
  const double stockBegan = test::recordingBegan(reference, test::talkClock);
  ASSERT_GE(stockBegan, 0) << "the stock recorder never wrote";
  const std::optional<AudioProcess> call = callApp(440, "talk");
  ASSERT_TRUE(call) << "the call app never came up";

  auto engine = std::make_unique<CaptureEngine>(captureEnv());
  const auto file = store.directory() / "rec-purity-mic.m4a";
  const double began = test::talkClock();
  const auto reached = startUntilBothSides(*engine, *call, file);
  ASSERT_TRUE(reached) << "nothing reached the ring";
  const double from = *reached;
  // Four turns of each side.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  ASSERT_TRUE(engine->stop());
  children[1]->stop();

  const auto audioFile = test::decodeAudioFile(file);
  ASSERT_EQ(audioFile.sampleRate, 48000);
  const double end = static_cast<double>(audioFile.left.size()) / 48000.0;
  const auto mic = test::talkPurity(audioFile.left, 48000, 300, from, end);
  const auto stock = test::readFloatWav(reference);
  const double stockEnd = static_cast<double>(stock.size()) / 48000.0;
  const auto clean = test::talkPurity(stock, 48000, 300, 0, stockEnd);
  ASSERT_GE(mic.size(), 2u) << test::purityText(mic);
  ASSERT_GE(clean.size(), 3u) << test::purityText(clean);
  // The microphone itself, before anything of ours, is as clean as a tone
  // gets but where a loaded machine made the stock recorder, or the
  // source, miss a cycle.
  EXPECT_LT(cleanestDb(clean), -60) << "stock: " << test::purityText(clean);
  // Ours is judged on every phrase but those the stock recorder found rough
  // too.
  EXPECT_EQ(test::roughSides(audioFile.left, 300, audioFile.right, 0, 48000, from, end, true,
                             roughBeforeUs(clean, stockBegan, began)),
            "")
      << "microphone: " << test::purityText(mic) << "\nstock: " << test::purityText(clean);
}

TEST_F(PipeWirePurity, ACallAppThatStallsTakesNoCyclesFromTheMicrophone) {
  // A call app the machine leaves unscheduled for a few cycles (a loaded
  // machine, a busy browser) delays the graph's cycles its playback is in;
  // the microphone's cycles go on all the same, and the stock recorder of
  // the microphone keeps them all.
  feedMic(300);
  const std::optional<AudioProcess> call = callApp(440);
  ASSERT_TRUE(call) << "the call app never came up";
  const auto reference = dir / "microphone.wav";
  stockRecorderOfMicrophone(reference);
  const double stockBegan = test::recordingBegan(reference, test::talkClock);
  ASSERT_GE(stockBegan, 0) << "the stock recorder never wrote";

  auto engine = std::make_unique<CaptureEngine>(captureEnv());
  const auto file = store.directory() / "rec-purity-stall.m4a";
  const double began = test::talkClock();
  const auto reached = startUntilBothSides(*engine, *call, file);
  ASSERT_TRUE(reached) << "nothing reached the ring";
  const double from = *reached + 0.5;
  // Five stalls of about eight cycles, one in each of the seconds judged.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ::kill(call->pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(170));
    ::kill(call->pid, SIGCONT);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(engine->stop());
  children.back()->stop();

  const auto audioFile = test::decodeAudioFile(file);
  ASSERT_EQ(audioFile.sampleRate, 48000);
  const double end = static_cast<double>(audioFile.left.size()) / 48000.0 - 0.5;
  const auto mic = test::tonePurity(audioFile.left, 48000, 300, from, end);
  const auto stock = test::readFloatWav(reference);
  const auto stockSeconds = static_cast<double>(stock.size()) / 48000.0;
  // Its first and last seconds hold its link being made and its stop.
  const auto clean = test::tonePurity(stock, 48000, 300, 1.0, stockSeconds - 2.0);
  ASSERT_GE(mic.size(), 5u) << test::purityText(mic);
  ASSERT_GE(clean.size(), 5u) << test::purityText(clean);
  // The stalls were the call app's alone: the microphone itself stayed
  // whole, and so must its side of the file, stalls and all, but where a
  // loaded machine made the stock recorder, or the source, miss a cycle.
  EXPECT_LT(cleanestDb(clean), -60) << "stock: " << test::purityText(clean);
  const auto judged = test::outside(mic, roughBeforeUs(clean, stockBegan, began));
  ASSERT_GE(judged.size(), 3u) << "microphone: " << test::purityText(mic)
                               << "\nstock: " << test::purityText(clean);
  EXPECT_TRUE(test::roughWindows(judged).empty())
      << "microphone: " << test::purityText(mic) << "\nstock: " << test::purityText(clean);
  // The call's side goes on after each stall.
  EXPECT_GT(*std::max_element(audioFile.right.end() - 48000, audioFile.right.end()), 0.3f);
}

}  // namespace
}  // namespace quorbel
