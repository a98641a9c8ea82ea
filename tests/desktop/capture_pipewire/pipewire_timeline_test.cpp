// The PipeWire capture's timeline when its thread is not run in time: the
// graph's cycles it missed come back as silence in their place, so the
// recording keeps wall time and its two sides stay together.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "tests/desktop/capture_pipewire/real_audio.h"

namespace quorbel {
namespace {

namespace p = platform;
using test::RealAudio;

std::uint64_t monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// What the capture's IO block saw, written on the audio thread into room
// made beforehand.
struct Heard {
  static constexpr std::size_t room = 48000 * 6;
  std::vector<float> mic = std::vector<float>(room);
  std::vector<float> call = std::vector<float>(room);
  std::atomic<std::size_t> frames{0};
  std::atomic<std::uint64_t> firstNanos{0};
  std::atomic<std::uint64_t> lastEndNanos{0};
  // The frame after which the thread stalled, and for how long.
  std::atomic<std::size_t> stalledAfter{0};
  std::atomic<std::uint64_t> stallNanos{0};
};

using PipeWireTimeline = RealAudio;

// The audio thread kept off the processor for 300 ms, as a loaded machine
// without real-time priority does: the graph runs on without it. Seconds
// of 48 kHz frames.
TEST_F(PipeWireTimeline, CyclesMissedWhileTheCaptureStalledComeBackAsSilenceInTheirPlace) {
  feedMic(300);
  const pid_t callPid = tone("call", 440).pid();
  std::optional<AudioProcess> call;
  ASSERT_TRUE(waitFor([&] {
    call = processOf(callPid);
    return call && processFlag(call->id, p::selector::processIsRunningOutput) == 1;
  })) << "the call app never played";

  p::TapDescription tap = p::TapDescription::stereoMixdownOf({call->id});
  p::AudioObjectID tapID = 0;
  ASSERT_EQ(audio->createProcessTap(tap, tapID), p::status::ok);
  p::AggregateDeviceDescription aggregate;
  aggregate.uid = "com.quorbel.test.timeline";
  aggregate.mainSubDevice = "test-speaker";
  aggregate.subDevices = {{"test-microphone", false}};
  aggregate.taps = {{tap.uuid, true}};
  p::AudioObjectID device = 0;
  ASSERT_EQ(audio->createAggregateDevice(aggregate, device), p::status::ok);

  Heard heard;
  static constexpr std::uint64_t stall = 300'000'000;
  auto block = [&heard](const p::AudioTimeStamp& now, const p::AudioBufferList& input,
                        const p::AudioTimeStamp& inputTime) {
    if (input.numberBuffers != 2) return;
    const auto* mic = static_cast<const float*>(input.buffers[0].data);
    const auto* both = static_cast<const float*>(input.buffers[1].data);
    const std::size_t frames = input.buffers[0].dataByteSize / sizeof(float);
    const std::size_t at = heard.frames.load();
    if (at == 0) {
      // Heard only once both sides play: the links take a moment.
      if (std::fabs(mic[frames - 1]) < 0.05f || std::fabs(both[2 * frames - 2]) < 0.05f) return;
      heard.firstNanos = inputTime.hostTime;
    }
    for (std::size_t i = 0; i < frames && at + i < Heard::room; ++i) {
      heard.mic[at + i] = mic[i];
      heard.call[at + i] = both[2 * i];
    }
    heard.frames = at + frames;
    heard.lastEndNanos = now.hostTime;
    if (heard.stalledAfter.load() == 0 && at + frames >= 24000) {
      heard.stalledAfter = at + frames;
      const std::uint64_t from = monotonicNanos();
      std::this_thread::sleep_for(std::chrono::nanoseconds(stall));
      heard.stallNanos = monotonicNanos() - from;
    }
  };
  p::AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(audio->createIOProcID(device, block, proc), p::status::ok);
  ASSERT_EQ(audio->deviceStart(device, proc), p::status::ok);
  ASSERT_TRUE(waitFor([&] { return heard.frames.load() >= 48000 * 2; }, 15)) << "too little heard";
  ASSERT_EQ(audio->destroyIOProcID(device, proc), p::status::ok);
  EXPECT_EQ(audio->destroyAggregateDevice(device), p::status::ok);
  EXPECT_EQ(audio->destroyProcessTap(tapID), p::status::ok);

  // Every frame of the graph's time, from the first cycle heard to the end
  // of the last, is in the recording: within two cycles of the clock (a
  // daemon of its own on a loaded machine may be late by one).
  const auto frames = static_cast<double>(heard.frames.load());
  const double graphFrames =
      static_cast<double>(heard.lastEndNanos.load() - heard.firstNanos.load()) / 1e9 * 48000.0;
  EXPECT_NEAR(frames, graphFrames, 2048) << "the stall lasted " << static_cast<double>(heard.stallNanos.load()) / 1e6 << " ms";

  // The gap is silent on both sides, right after the cycle the thread
  // stalled in, and about as long as the stall (the daemon's own cycles may
  // trail behind on a loaded machine); the sound goes on after it.
  const std::size_t from = heard.stalledAfter.load();
  std::size_t silentMic = 0;
  while (from + silentMic < heard.frames && heard.mic[from + silentMic] == 0.0f) ++silentMic;
  std::size_t silentCall = 0;
  while (from + silentCall < heard.frames && heard.call[from + silentCall] == 0.0f) ++silentCall;
  // A tone's own zero crossing may lengthen a run by a sample or two.
  EXPECT_NEAR(static_cast<double>(silentMic), static_cast<double>(silentCall), 4);
  const double stalledFrames = static_cast<double>(heard.stallNanos.load()) / 1e9 * 48000.0;
  EXPECT_GT(static_cast<double>(silentMic), stalledFrames * 0.7);
  EXPECT_LT(static_cast<double>(silentMic), stalledFrames + 2048);
  const auto after = from + silentMic + 4800;
  ASSERT_LT(after + 4800, heard.frames.load());
  EXPECT_GT(*std::max_element(heard.mic.begin() + static_cast<std::ptrdiff_t>(after),
                              heard.mic.begin() + static_cast<std::ptrdiff_t>(after + 4800)),
            0.1f);
  EXPECT_GT(*std::max_element(heard.call.begin() + static_cast<std::ptrdiff_t>(after),
                              heard.call.begin() + static_cast<std::ptrdiff_t>(after + 4800)),
            0.1f);
}

}  // namespace
}  // namespace quorbel
