#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "capture_core/sample_rate_probe.h"
#include "desktop/capture/capture_ring.h"

namespace quorbel {
namespace {

namespace p = platform;

class FixedHostClock final : public p::HostClock {
 public:
  std::uint64_t hostTime() const override { return now; }
  Timebase timebase() const override { return {1, 1}; }
  std::uint64_t now = 7'000'000'000;
};

// One IO cycle's buffers, each with its own channel count.
struct Cycle {
  std::vector<std::vector<float>> samples;
  std::vector<std::uint32_t> channels;
  std::vector<p::AudioBuffer> buffers;
  p::AudioBufferList list;

  Cycle(std::vector<std::vector<float>> data, std::vector<std::uint32_t> ch)
      : samples(std::move(data)), channels(std::move(ch)) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      buffers.push_back({channels[i], static_cast<std::uint32_t>(samples[i].size() * 4),
                         samples[i].empty() ? nullptr : samples[i].data()});
    }
    list = {static_cast<std::uint32_t>(buffers.size()), buffers.data()};
  }
};

p::AudioTimeStamp stamp(std::uint64_t host) {
  return {0, host, p::kTimeStampHostTimeValid};
}

// Runs `io` while another thread holds the ring's lock, as a drain does:
// the cycles it hands in are set aside.
template <class F>
void whileTheLockIsHeld(CaptureRing& ring, F io) {
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    ring.with([&](RingState&) {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  io();
  release.set_value();
  holder.join();
}

class CaptureRingTest : public ::testing::Test {
 protected:
  FixedHostClock host;
  CaptureRing ring{host, 1e-9};
  std::vector<float> out;
};

TEST_F(CaptureRingTest, CyclesLandAsPairsOrNotAtAll) {
  // Microphone at index 0 (mono); the tap last, stereo: only its first channel counts.
  const std::vector<float> mic = {0.1f, -0.2f, 0.3f};
  const std::vector<float> sys = {0.5f, 9.f, -0.6f, 9.f, 0.7f, 9.f};
  struct Case {
    const char* name;
    bool paused, held, muted;
    std::vector<float> taken;
    float micMax, sysMax;
    std::int64_t framesIn;
  };
  const std::vector<Case> cases = {
      {"plain", false, false, false, {0.1f, 0.5f, -0.2f, -0.6f, 0.3f, 0.7f}, 0.3f, 0.7f, 3},
      {"muted", false, false, true, {0.f, 0.5f, 0.f, -0.6f, 0.f, 0.7f}, 0.f, 0.7f, 3},
      {"paused", true, false, false, {}, 0.f, 0.f, 0},
      {"held", false, true, false, {}, 0.f, 0.f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRing r{host, 1e-9};
    r.with([&](RingState& s) {
      s.paused = c.paused;
      s.held = c.held;
      s.muted = c.muted;
    });
    Cycle cycle({mic, sys}, {1, 2});
    r.handleInput(cycle.list, stamp(2'500'000'000), 0);
    r.take(out);
    EXPECT_EQ(out, c.taken);
    const RingState s = r.snapshot();
    EXPECT_EQ(s.hardwareFrames, 3);
    EXPECT_EQ(s.framesIn, c.framesIn);
    EXPECT_FLOAT_EQ(s.micMax, c.micMax);
    EXPECT_FLOAT_EQ(s.micRecent, c.micMax);
    EXPECT_FLOAT_EQ(s.micSinceRebuild, c.micMax);
    EXPECT_FLOAT_EQ(s.sysMax, c.sysMax);
    EXPECT_FLOAT_EQ(s.sysSinceRebuild, c.sysMax);
    if (c.framesIn > 0) {
      EXPECT_DOUBLE_EQ(s.lastHostSeconds, 2.5);
      EXPECT_EQ(s.inputBuffers, 2);
    }
  }
}

TEST_F(CaptureRingTest, MicrophoneBufferMustSitBeforeTheTap) {
  struct Case {
    const char* name;
    int micBufIndex;
    std::size_t buffers;
    float left;
  };
  const std::vector<Case> cases = {
      {"single buffer: no microphone", 0, 1, 0.f},
      {"index points at the tap", 1, 2, 0.f},
      {"no microphone in the graph", -1, 2, 0.f},
      {"microphone after the output's own input", 1, 3, 0.25f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> data;
    std::vector<std::uint32_t> channels;
    if (c.buffers == 3) {
      data.push_back({0.9f, 0.9f});
      channels.push_back(1);
    }
    if (c.buffers >= 2) {
      data.push_back({0.25f, 0.25f});
      channels.push_back(1);
    }
    data.push_back({0.5f, 0.5f});
    channels.push_back(1);
    Cycle cycle(data, channels);
    CaptureRing r{host, 1e-9};
    r.handleInput(cycle.list, stamp(1), c.micBufIndex);
    r.take(out);
    EXPECT_EQ(out, (std::vector<float>{c.left, 0.5f, c.left, 0.5f}));
  }
}

TEST_F(CaptureRingTest, ShortMicrophoneBufferLimitsTheCycle) {
  Cycle shortMic({{0.1f, 0.2f}, {0.5f, 0.6f, 0.7f, 0.8f}}, {1, 1});
  ring.handleInput(shortMic.list, stamp(1), 0);
  ring.take(out);
  EXPECT_EQ(out, (std::vector<float>{0.1f, 0.5f, 0.2f, 0.6f}));
  EXPECT_EQ(ring.snapshot().framesIn, 2);

  // A microphone buffer without one whole frame is treated as absent.
  Cycle noFrame({{}, {0.5f, 0.6f}}, {2, 1});
  ring.handleInput(noFrame.list, stamp(1), 0);
  ring.take(out);
  EXPECT_EQ(out, (std::vector<float>{0.f, 0.5f, 0.f, 0.6f}));
}

TEST_F(CaptureRingTest, CyclesWithoutSystemAudioAreIgnored) {
  Cycle noData({{0.1f}, {}}, {1, 1});
  ring.handleInput(noData.list, stamp(1), 0);
  Cycle noChannels({{0.1f}, {0.2f}}, {1, 0});
  ring.handleInput(noChannels.list, stamp(1), 0);
  p::AudioBufferList empty{0, nullptr};
  ring.handleInput(empty, stamp(1), 0);
  EXPECT_EQ(ring.snapshot().hardwareFrames, 0);
  EXPECT_FALSE(ring.take(out));
}

// The count and the host time the ring reports are of one moment: drained
// as the engine drains it, into its probe, cycles of unequal length (a
// server's first one bringing what came while it started, catch-ups after
// a late wake, cycles set aside while the drain held the lock) measure the
// rate the device runs at, never a standard rate beside it.
TEST_F(CaptureRingTest, CyclesOfUnequalLengthMeasureTheDevicesRate) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> lengths;  // then cycles of 1000 frames
    std::size_t heldFrom = 0;           // the cycles from here on come while the lock is held
    std::size_t heldCycles = 0;
  };
  const Case cases[] = {
      {"a long first cycle", {1768, 1022, 999, 1007, 1011, 1098, 1014, 1001, 1010, 1008, 1013}},
      {"catch-up cycles after a late wake", {960, 960, 2048, 2048, 2048, 256, 960, 960}},
      {"cycles set aside, the first of them long", {960, 960, 960, 2048, 960, 960, 960, 960, 960}, 3, 4},
  };
  constexpr double rate = 48000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureRing fresh(host, 1e-9);
    capture::SampleRateProbe probe(0.2, 2);
    std::int64_t before = 0;
    std::vector<int> measured;
    auto drain = [&] {
      const auto [frames, at] = fresh.with(
          [](const RingState& s) { return std::pair{s.framesAtLastHost, s.lastHostSeconds}; });
      if (const auto r = probe.observe(static_cast<int>(frames - before), at)) measured.push_back(*r);
      before = frames;
    };
    std::int64_t sent = 0;
    auto cycle = [&](std::int64_t frames) {
      Cycle one({std::vector<float>(static_cast<std::size_t>(frames), 0.1f),
                 std::vector<float>(static_cast<std::size_t>(frames), 0.2f)},
                {1, 1});
      const auto at = static_cast<std::uint64_t>(std::llround(5e9 + static_cast<double>(sent) / rate * 1e9));
      fresh.handleInput(one.list, stamp(at), 0);
      sent += frames;
    };
    std::size_t i = 0;
    auto next = [&] { return i < c.lengths.size() ? c.lengths[i] : 1000; };
    while (sent < static_cast<std::int64_t>(rate)) {
      if (c.heldCycles > 0 && i == c.heldFrom) {
        whileTheLockIsHeld(fresh, [&] {
          for (std::size_t k = 0; k < c.heldCycles; ++k, ++i) cycle(next());
        });
        ASSERT_GT(fresh.setAsidePairs(), 0);
      }
      cycle(next());
      ++i;
      drain();
    }
    ASSERT_FALSE(measured.empty());
    for (const int r : measured) EXPECT_EQ(r, 48000);
  }
}

TEST_F(CaptureRingTest, InvalidHostTimeFallsBackToTheHostClock) {
  Cycle cycle({{0.1f}, {0.2f}}, {1, 1});
  ring.handleInput(cycle.list, {0, 123, 0}, 0);
  EXPECT_DOUBLE_EQ(ring.snapshot().lastHostSeconds, 7.0);
  ring.handleInput(cycle.list, stamp(0), 0);
  EXPECT_DOUBLE_EQ(ring.snapshot().lastHostSeconds, 7.0);
}

TEST_F(CaptureRingTest, OverflowDropsOldestWholePairs) {
  // Microphone samples count up from 0 (even), system ones are their negatives,
  // so every surviving pair shows whether it stayed intact.
  const std::int64_t pairs = CaptureRing::capacity / 2;
  const std::int64_t total = pairs + 1001;
  std::int64_t written = 0;
  while (written < total) {
    const std::int64_t frames = std::min<std::int64_t>(4096, total - written);
    std::vector<float> mic(static_cast<std::size_t>(frames));
    std::vector<float> sys(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i) {
      mic[static_cast<std::size_t>(i)] = static_cast<float>(written + i) * 1e-7f;
      sys[static_cast<std::size_t>(i)] = -mic[static_cast<std::size_t>(i)];
    }
    Cycle cycle({mic, sys}, {1, 1});
    ring.handleInput(cycle.list, stamp(1), 0);
    written += frames;
  }
  ASSERT_TRUE(ring.take(out));
  ASSERT_EQ(static_cast<std::int64_t>(out.size()), CaptureRing::capacity);
  for (std::size_t i = 0; i < out.size(); i += 2) {
    ASSERT_EQ(out[i + 1], -out[i]) << i;
  }
  EXPECT_FLOAT_EQ(out.front(), 1001 * 1e-7f);  // the oldest survivor
  EXPECT_FLOAT_EQ(out[out.size() - 2], static_cast<float>(total - 1) * 1e-7f);
  const RingState s = ring.snapshot();
  EXPECT_EQ(s.framesIn, total);
  EXPECT_EQ(s.droppedFrames, 1001);
  EXPECT_EQ(s.readIdx, s.writeIdx);
}

// While another thread holds the ring's lock (a drain or a reader that the
// machine left unscheduled), the IO side does not wait: its cycles are set
// aside and land in order at the first cycle that gets the lock; what does
// not fit aside counts as dropped.
TEST_F(CaptureRingTest, TheIOSideNeverWaitsForTheLock) {
  struct Case {
    const char* what;
    std::int64_t cyclesWhileHeld;
    std::int64_t dropped;
  };
  constexpr std::int64_t frames = 1000;
  const Case cases[] = {
      {"a short hold", 3, 0},
      {"a hold longer than the store aside", 100, 100 * frames - CaptureRing::setAsideCapacity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureRing fresh(host, 1e-9);
    std::int64_t next = 0;  // the value of the next microphone sample
    auto cycle = [&] {
      std::vector<float> mic(frames);
      std::vector<float> sys(frames);
      for (std::int64_t i = 0; i < frames; ++i) {
        mic[static_cast<std::size_t>(i)] = static_cast<float>(next++) * 1e-6f;
        sys[static_cast<std::size_t>(i)] = -mic[static_cast<std::size_t>(i)];
      }
      Cycle one({mic, sys}, {1, 1});
      fresh.handleInput(one.list, stamp(1), 0);
    };
    cycle();

    bool waited = false;
    std::future<void> io;
    whileTheLockIsHeld(fresh, [&] {
      io = std::async(std::launch::async, [&] {
        for (std::int64_t i = 0; i < c.cyclesWhileHeld; ++i) cycle();
      });
      waited = io.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
    });
    io.wait();
    ASSERT_FALSE(waited) << "the IO side waited for the lock";
    EXPECT_EQ(fresh.setAsidePairs(), std::min(c.cyclesWhileHeld * frames,
                                              CaptureRing::setAsideCapacity));

    cycle();
    EXPECT_EQ(fresh.setAsidePairs(), 0);
    ASSERT_TRUE(fresh.take(out));
    const std::int64_t total = (c.cyclesWhileHeld + 2) * frames;
    ASSERT_EQ(static_cast<std::int64_t>(out.size()), 2 * (total - c.dropped));
    // In order, whole pairs; the newest set-aside ones are the dropped ones.
    const std::int64_t keptBefore = total - frames - c.dropped;
    for (std::int64_t i = 0; i < total - c.dropped; ++i) {
      const std::int64_t value = i < keptBefore ? i : i + c.dropped;
      ASSERT_FLOAT_EQ(out[static_cast<std::size_t>(2 * i)], static_cast<float>(value) * 1e-6f) << i;
      ASSERT_EQ(out[static_cast<std::size_t>(2 * i + 1)], -out[static_cast<std::size_t>(2 * i)]);
    }
    const RingState s = fresh.snapshot();
    EXPECT_EQ(s.framesIn, total);
    EXPECT_EQ(s.droppedFrames, c.dropped);
    EXPECT_FLOAT_EQ(s.micMax, static_cast<float>(total - 1) * 1e-6f);
  }
}

}  // namespace
}  // namespace quorbel

namespace quorbel {
namespace {

// A device rebuilt while the call goes on (another speaker chosen): the
// time from the old device's last cycle to the new one's first goes into
// the recording as silence, at the new device's rate, so what follows sits
// where it was heard. Cycles of 10 ms; the old device ends at 1.02 s.
TEST_F(CaptureRingTest, ARebuildsGapGoesInAsSilence) {
  struct Case {
    const char* what;
    bool rebuilt;
    double newStart;
    int newRate;
    std::int64_t silence;
  };
  const Case cases[] = {
      {"300 ms to the new device", true, 1.32, 48000, 14400},
      {"at the new device's rate", true, 1.32, 44100, 13230},
      {"no gap", true, 1.02, 48000, 0},
      {"a new clock that starts earlier", true, 0.5, 48000, 0},
      {"no rebuild (a resume after a sleep)", false, 1.32, 48000, 0},
      {"longer than a rebuild takes", true, 1.02 + CaptureRing::maxBridgeSeconds + 0.01, 48000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureRing fresh(host, 1e-9);
    auto cycle = [&](double start, int rate, float value) {
      const auto frames = static_cast<std::size_t>(rate / 100);
      Cycle one({std::vector<float>(frames, value), std::vector<float>(frames, -value)}, {1, 1});
      const auto at = static_cast<std::uint64_t>(std::llround(start * 1e9));
      const p::AudioTimeStamp end = stamp(at + 10'000'000);
      fresh.handleInput(one.list, stamp(at), 0, &end);
    };
    cycle(1.00, 48000, 0.5f);
    cycle(1.01, 48000, 0.5f);
    if (c.rebuilt) fresh.bridgeNextGap();
    cycle(c.newStart, c.newRate, 0.25f);
    ASSERT_TRUE(fresh.take(out));
    const auto newFrames = static_cast<std::size_t>(c.newRate / 100);
    ASSERT_EQ(out.size(), 2 * (960 + static_cast<std::size_t>(c.silence) + newFrames));
    for (std::size_t i = 0; i < out.size(); i += 2) {
      const float want = i < 2 * 960 ? 0.5f
                         : i < 2 * (960 + static_cast<std::size_t>(c.silence)) ? 0.0f
                                                                              : 0.25f;
      ASSERT_EQ(out[i], want) << i / 2;
      ASSERT_EQ(out[i + 1], -want) << i / 2;
    }
    EXPECT_EQ(fresh.snapshot().bridgedFrames, c.silence);
  }
}

}  // namespace
}  // namespace quorbel

namespace quorbel {
namespace {

// The device's last cycle came while a drain held the ring, and then the
// device stopped (the recording ends, or the device is rebuilt): no later
// cycle of that device brings the set-aside one in, so the stop does, and a
// rebuild's gap still goes in as silence after it. Cycles of 10 ms at
// 48 kHz; the old device's last one starts at 1.01 s.
TEST_F(CaptureRingTest, ACycleSetAsideWhenTheDeviceStopsIsKept) {
  struct Case {
    const char* what;
    bool rebuilt;
    bool newCycleSetAside;  // the new device's first cycle is set aside too
    std::int64_t silence;
  };
  const Case cases[] = {
      {"the recording ends", false, false, 0},
      {"a rebuild 300 ms long", true, false, 14400},
      {"a rebuild whose first new cycle is set aside too", true, true, 14400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureRing fresh(host, 1e-9);
    auto cycle = [&](double start, float value) {
      Cycle one({std::vector<float>(480, value), std::vector<float>(480, -value)}, {1, 1});
      const auto at = static_cast<std::uint64_t>(std::llround(start * 1e9));
      const p::AudioTimeStamp end = stamp(at + 10'000'000);
      fresh.handleInput(one.list, stamp(at), 0, &end);
    };
    cycle(1.00, 0.5f);
    whileTheLockIsHeld(fresh, [&] { cycle(1.01, 0.75f); });
    ASSERT_EQ(fresh.setAsidePairs(), 480);
    if (c.rebuilt) {
      fresh.bridgeNextGap();
      if (c.newCycleSetAside) {
        whileTheLockIsHeld(fresh, [&] { cycle(1.32, 0.25f); });
        cycle(1.33, 0.25f);
      } else {
        cycle(1.32, 0.25f);
        cycle(1.33, 0.25f);
      }
    }
    fresh.ioStopped();
    EXPECT_EQ(fresh.setAsidePairs(), 0);
    ASSERT_TRUE(fresh.take(out));
    const std::size_t silence = static_cast<std::size_t>(c.silence);
    const std::size_t newFrames = c.rebuilt ? 960 : 0;
    ASSERT_EQ(out.size(), 2 * (960 + silence + newFrames));
    for (std::size_t i = 0; i < out.size() / 2; ++i) {
      const float want = i < 480                ? 0.5f
                         : i < 960              ? 0.75f
                         : i < 960 + silence    ? 0.0f
                                                : 0.25f;
      ASSERT_EQ(out[2 * i], want) << i;
      ASSERT_EQ(out[2 * i + 1], -want) << i;
    }
    const RingState s = fresh.snapshot();
    EXPECT_EQ(s.bridgedFrames, c.silence);
    EXPECT_EQ(s.framesIn, static_cast<std::int64_t>(960 + silence + newFrames));
    EXPECT_EQ(s.droppedFrames, 0);
  }
}

}  // namespace
}  // namespace quorbel
