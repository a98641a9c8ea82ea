// Marks on both sides of a call (the phrases of the talk pattern, which
// begin at fixed places of the wall clock) stay at their wall-clock places
// in the file through a device rebuild on PulseAudio: what the streams held
// at the rebuild goes into the file where it was heard, and the new
// device's audio lands where its time says.
#include <chrono>
#include <cmath>
#include <thread>

#include "tests/desktop/capture/decoded_audio.h"
#include "tests/support/tone_purity.h"
#include "tests/desktop/capture_pulse/real_pulse.h"

namespace quorbel {
namespace {

namespace p = platform;

// Where phrases begin in one side of the file: the first 5 ms step where
// its tone is heard after a second or more without it, once it was heard
// (the file may begin within a phrase), in seconds.
std::vector<double> phraseStarts(const std::vector<float>& side, int sampleRate, double hz) {
  std::vector<double> starts;
  const std::size_t step = static_cast<std::size_t>(sampleRate) / 200;
  double quietSince = 0;
  bool quiet = false;
  bool heard = false;
  for (std::size_t at = 0; at + 2 * step < side.size(); at += step) {
    const double power = test::tonePower(side, at, 2 * step, hz, sampleRate);
    const double t = static_cast<double>(at) / sampleRate;
    if (power < 0.02) {
      if (!quiet) quietSince = t;
      quiet = true;
    } else if (power > 0.1) {
      if (heard && quiet && t - quietSince >= 1.0) starts.push_back(t);
      quiet = false;
      heard = true;
    }
  }
  return starts;
}

class RebuildMarks : public test::RealPulse {
 protected:
  RebuildMarks() { micFromFifo = true; }
};

TEST_F(RebuildMarks, PhrasesOnBothSidesStayAtTheirWallClockPlacesThroughARebuild) {
  test::ChildProgram mic({QUORBEL_MIC_FIFO_FEED, "300", daemon->micFifo().string(), "talk"});
  const pid_t callPid = pulseCall(440, "Call", "talk").pid();
  std::optional<AudioProcess> call;
  ASSERT_TRUE(waitFor([&] { return (call = processOf(callPid, true)).has_value(); }));
  ASSERT_EQ(test::runCommand({"pactl", "load-module", "module-null-sink",
                              "sink_name=second-speaker", "rate=48000", "channels=2"}),
            0);
  auto engine = std::make_unique<CaptureEngine>(captureEnv());
  const auto file = store.directory() / "rec-marks.m4a";
  engine->start(*call, file, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(7500));
  ASSERT_EQ(test::runCommand({"pactl", "set-default-sink", "second-speaker"}), 0);
  ASSERT_TRUE(waitFor([&] { return engine->rebuilds() >= 1; }, 20)) << "no rebuild after the switch";
  const double rebuiltAt = static_cast<double>(engine->ringState().framesIn) / 48000;
  std::this_thread::sleep_for(std::chrono::milliseconds(7000));
  const auto result = engine->stop();
  ASSERT_TRUE(result);

  const auto audioFile = test::decodeAudioFile(file);
  struct Side {
    const char* what;
    const std::vector<float>& samples;
    double hz;
  };
  for (const Side& side : {Side{"microphone", audioFile.left, 300}, Side{"call", audioFile.right, 440}}) {
    SCOPED_TRACE(side.what);
    const auto starts = phraseStarts(side.samples, audioFile.sampleRate, side.hz);
    // Phrases on either side of the rebuild.
    ASSERT_GE(starts.size(), 3u);
    ASSERT_LT(starts.front(), rebuiltAt);
    ASSERT_GT(starts.back(), rebuiltAt + 1.0);
    // Phrases begin every 3 s of wall time: each one's place from the first.
    std::string places;
    double worst = 0;
    for (const double at : starts) {
      // One that begins while the new device's streams fill is heard late.
      if (std::abs(at - rebuiltAt) < 1.0) continue;
      const double off = at - starts.front() - 3.0 * std::round((at - starts.front()) / 3.0);
      worst = std::max(worst, std::abs(off));
      places += std::to_string(at) + " (" + std::to_string(std::lround(off * 1000)) + " ms) ";
    }
    std::printf("%s phrases at %s; rebuilt at %.2f s\n", side.what, places.c_str(), rebuiltAt);
    if (worst >= 0.05) {
      std::string said;
      for (const auto& line : audioLog()) said += "\n  " + line;
      ADD_FAILURE() << "a phrase " << std::lround(worst * 1000) << " ms off its place: " << places
                    << "\nthe backend said:" << said;
    }
  }
  // Every phrase of both sides as clean as the encoder leaves a tone, but
  // for those the rebuild's gap cuts (its silence is the file keeping time).
  const double seconds = static_cast<double>(audioFile.right.size()) / audioFile.sampleRate;
  EXPECT_EQ(test::roughSides(audioFile.left, 300, audioFile.right, 440, audioFile.sampleRate, 0,
                             seconds, true, {{rebuiltAt - 1.0, rebuiltAt + 1.0}}),
            "");
}

}  // namespace
}  // namespace quorbel
