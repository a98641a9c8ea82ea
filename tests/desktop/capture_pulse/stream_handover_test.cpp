// Streams that end while a recording goes on, recorded through the
// PulseAudio backend's own tap, aggregate and IO block. A player of a ramp
// of known length (the call's far side) is moved with the server's own
// command mid-way, plays its ramp to the end and closes its stream: what
// its monitor streams held when each ended is heard, the one after the
// move takes over where the one before it ended, and the ramp's last frame
// is in the recording. A microphone stream the server ends is made again,
// and the new one takes over where the old one's audio ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/pulse/pulse_audio.h"
#include "tests/desktop/capture_pulse/mic_aggregate.h"
#include "tests/desktop/capture_pulse/stream_killer.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace quorbel {
namespace {

namespace p = platform;

constexpr double rate = 48000;
constexpr int period = 4800;  // the ramp's, in frames

// The ramp as recorded, from its first frame heard to its last: the
// silences of a millisecond or more in it, the frames heard, and whether
// the last is the top of the ramp's last period (the ramp's very end).
struct Ramp {
  bool heard = false;
  double longestHoleMs = 0;
  std::size_t heardFrames = 0;
  bool endsAtTheTop = false;
};

Ramp readRamp(const std::vector<float>& stereo) {
  Ramp ramp;
  const std::size_t n = stereo.size() / 2;
  auto at = [&](std::size_t i) { return static_cast<double>(stereo[2 * i]); };
  std::size_t first = n, last = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (at(i) != 0.0) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first == n) return ramp;
  ramp.heard = true;
  std::size_t zeros = 0;
  for (std::size_t i = first; i <= last; ++i) {
    if (at(i) == 0.0) {
      ++zeros;
      continue;
    }
    if (zeros >= 48) {
      ramp.longestHoleMs = std::max(ramp.longestHoleMs, static_cast<double>(zeros) / rate * 1000);
    } else {
      ramp.heardFrames += zeros;
    }
    zeros = 0;
    ++ramp.heardFrames;
  }
  // The resampler's curve rings for a frame or two past a step to silence.
  for (std::size_t i = last > 8 ? last - 8 : first; i <= last; ++i) {
    if (at(i) > 0.49) ramp.endsAtTheTop = true;
  }
  return ramp;
}

std::string sinkInputOf(const std::string& application) {
  std::string out;
  test::runCommand({"pactl", "list", "sink-inputs"}, &out);
  std::istringstream lines(out);
  std::string line, index;
  while (std::getline(lines, line)) {
    if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
    if (line.find("application.name = \"" + application + "\"") != std::string::npos) return index;
  }
  return "";
}

// Stops a test's capture once: where its checks end, or where one gives up
// early, before the buffers its block writes into go.
class StopOnExit {
 public:
  explicit StopOnExit(std::function<void()> stop) : stop_(std::move(stop)) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { now(); }
  void now() {
    if (!stop_) return;
    const auto stop = std::move(stop_);
    stop_ = nullptr;
    stop();
  }

 private:
  std::function<void()> stop_;
};

TEST(StreamHandover, AMovedStreamAndOneThatEndsBeforeTheStopAreHeardWhole) {
  test::TempDir dir;
  test::PulseDaemon daemon(dir / "server");
  if (!daemon.ready()) GTEST_SKIP() << "no PulseAudio server could start here: " << daemon.failure();
  const auto hal = p::PulseAudio::connect(5.0);
  ASSERT_TRUE(hal);
  ASSERT_EQ(test::runCommand({"pactl", "load-module", "module-null-sink",
                              "sink_name=second-speaker", "rate=48000", "channels=2"}),
            0);

  const auto frames = static_cast<std::size_t>(20 * rate);
  std::vector<float> tapData(2 * frames, 0.0f);
  std::atomic<std::size_t> filled{0};
  p::TapDescription tap = p::TapDescription::stereoGlobalExcluding({});
  p::AudioObjectID tapID = 0;
  p::AudioObjectID aggregate = 0;
  p::OSStatus made = p::status::unspecified;
  for (int attempt = 0; attempt < 100 && made != p::status::ok; ++attempt) {
    if (tapID == 0 && hal->createProcessTap(tap, tapID) != p::status::ok) tapID = 0;
    p::AggregateDeviceDescription description;
    description.uid = "com.quorbel.test.handover";
    description.mainSubDevice = "test-speaker";
    description.subDevices = {{"test-speaker", false}};
    description.taps = {{tap.uuid, true}};
    if (tapID != 0) made = hal->createAggregateDevice(description, aggregate);
    if (made != p::status::ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(made, p::status::ok);
  p::AudioDeviceIOProcID proc = 0;
  auto block = [&](const p::AudioTimeStamp&, const p::AudioBufferList& list,
                   const p::AudioTimeStamp&) {
    const auto& t = list.buffers[list.numberBuffers - 1];
    const std::size_t n = t.dataByteSize / (2 * sizeof(float));
    const std::size_t at = filled.load();
    const std::size_t fit = std::min(n, frames - at);
    const auto* tf = static_cast<const float*>(t.data);
    std::copy(tf, tf + 2 * fit, tapData.data() + 2 * at);
    filled.store(at + fit);
  };
  ASSERT_EQ(hal->createIOProcID(aggregate, block, proc), p::status::ok);
  ASSERT_EQ(hal->deviceStart(aggregate, proc), p::status::ok);
  StopOnExit stopped([&] {
    hal->deviceStop(aggregate, proc);
    hal->destroyIOProcID(aggregate, proc);
    hal->destroyAggregateDevice(aggregate);
    hal->destroyProcessTap(tapID);
  });

  // A second of silence (the monitor stream is made meanwhile), six seconds
  // of ramp played to its end, then the stream closes.
  constexpr long long rampFrames = 6 * 48000;
  test::ChildProgram player(
      {"sh", "-c",
       "{ head -c 96000 /dev/zero; \"$0\" reader - | head -c " + std::to_string(rampFrames * 2) +
           "; } | exec pacat --raw --format=s16le --rate=48000 --channels=1 --latency-msec=100 "
           "--client-name=far-side",
       QUORBEL_DRIFT_FEED});
  std::string input;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((input = sinkInputOf("far-side")).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(input.empty()) << "the player never played";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(test::runCommand({"pactl", "move-sink-input", input, "second-speaker"}), 0);
  // The ramp ends some three seconds on; the recording goes on past it.
  while (!sinkInputOf("far-side").empty() && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stopped.now();
  tapData.resize(2 * filled.load());

  const Ramp ramp = readRamp(tapData);
  ASSERT_TRUE(ramp.heard) << "the far side was never heard";
  // Played but never heard: what the server played on the second speaker
  // before our monitor stream there was made (it starts a new one for a
  // moved input), and whatever we lost.
  const double lostMs = static_cast<double>(rampFrames - static_cast<long long>(ramp.heardFrames)) / 48;
  std::printf("far side: longest hole %.1f ms, lost %.1f ms, ends at the ramp's end: %d\n",
              ramp.longestHoleMs, lostMs, ramp.endsAtTheTop);
  EXPECT_TRUE(ramp.endsAtTheTop) << "what the ended stream held was lost";
  // Silence only where the server gave nothing: the new stream takes over
  // where the old one's audio ends, in its place, give or take where a new
  // stream's first arrivals put it (up to 66 ms late on a machine loaded
  // three times over), but not a quarter second late.
  EXPECT_LT(ramp.longestHoleMs, lostMs + 120) << "a hole of our own where the stream moved";
}

TEST(StreamHandover, AMicrophoneStreamMadeAgainTakesOverWhereTheOldOnesAudioEnds) {
  test::TempDir dir;
  test::PulseDaemon daemon(dir / "server", true);
  if (!daemon.ready()) GTEST_SKIP() << "no PulseAudio server could start here: " << daemon.failure();
  test::ChildProgram feed({QUORBEL_MIC_FIFO_FEED, "300", daemon.micFifo().string()});
  const auto hal = p::PulseAudio::connect(5.0);
  ASSERT_TRUE(hal);
  test::StreamKiller killer;
  ASSERT_TRUE(killer.ready());
  const std::uint32_t source = killer.sourceNamed("test-microphone");
  ASSERT_NE(source, PA_INVALID_INDEX);

  const auto frames = static_cast<std::size_t>(10 * rate);
  std::vector<float> micData(frames, 0.0f);
  std::atomic<std::size_t> filled{0};
  const p::AudioObjectID aggregate = test::microphoneAggregate(*hal, "com.quorbel.test.mic-handover");
  ASSERT_NE(aggregate, 0u);
  p::AudioDeviceIOProcID proc = 0;
  auto block = [&](const p::AudioTimeStamp&, const p::AudioBufferList& list,
                   const p::AudioTimeStamp&) {
    const auto& m = list.buffers[0];
    const std::size_t n = m.dataByteSize / sizeof(float);
    const std::size_t at = filled.load();
    const std::size_t fit = std::min(n, frames - at);
    const auto* mf = static_cast<const float*>(m.data);
    std::copy(mf, mf + fit, micData.data() + at);
    filled.store(at + fit);
  };
  ASSERT_EQ(hal->createIOProcID(aggregate, block, proc), p::status::ok);
  ASSERT_EQ(hal->deviceStart(aggregate, proc), p::status::ok);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(killer.endStreamsOn(source), 1);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  hal->deviceStop(aggregate, proc);
  hal->destroyIOProcID(aggregate, proc);
  hal->destroyAggregateDevice(aggregate);
  micData.resize(filled.load());

  // The longest silence between the first sound heard and the last.
  std::size_t first = micData.size(), last = 0, zeros = 0, longest = 0;
  for (std::size_t i = 0; i < micData.size(); ++i) {
    if (micData[i] == 0.0f) continue;
    first = std::min(first, i);
    last = i;
  }
  for (std::size_t i = first; i <= last && i < micData.size(); ++i) {
    zeros = micData[i] == 0.0f ? zeros + 1 : 0;
    longest = std::max(longest, zeros);
  }
  ASSERT_LT(first, micData.size()) << "the microphone was never heard";
  const double holeMs = static_cast<double>(longest) / 48;
  std::printf("microphone: longest hole %.1f ms\n", holeMs);
  // The new stream hears the source from when it is made; what the old one
  // held covers the moments until then.
  EXPECT_LT(holeMs, 100.0) << "what the ended stream held was lost";
}

}  // namespace
}  // namespace quorbel
