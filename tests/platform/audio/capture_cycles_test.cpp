// The cycles of a capture driven in virtual time: their pace from the
// output's monitor, the frames each hands out, and the last ones
// at a stop. No server needed: the feeds' followers are given what their
// streams would have delivered, and the IO block keeps what it is handed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/audio/capture_timing.h"

namespace quorbel::platform {
namespace {

constexpr double rate = 48000;
constexpr double target = 0.25;  // the capture's
constexpr std::uint64_t cycleNanos = 20'000'000;
constexpr std::size_t block = 480;  // a stream's delivery, 10 ms
constexpr double rampPeriod = 10 * rate;

// Frame n of a stream: a ramp that names the frame, never silent.
float frameValue(std::size_t n) {
  return static_cast<float>(0.1 + 0.8 * static_cast<double>(n % static_cast<std::size_t>(rampPeriod)) / rampPeriod);
}
double frameOf(float v) { return (static_cast<double>(v) - 0.1) / 0.8 * rampPeriod; }

std::uint64_t nanos(double seconds) { return static_cast<std::uint64_t>(std::llround(seconds * 1e9)); }

// A stream on the system clock: deliveries of `frames` (10 ms) from
// `from` to `until`.
struct Stream {
  CaptureFeed* feed = nullptr;
  double from = 0;
  double until = 1e9;
  std::size_t frames = block;
  std::size_t sent = 0;

  double arrivalOf(std::size_t n) const {
    return from + static_cast<double>((n / frames + 1) * frames) / rate;
  }

  void runUntil(double now) {
    const std::size_t ch = feed->follower.channels();
    std::vector<float> data(frames * ch);
    while (arrivalOf(sent) <= now + 1e-9 && arrivalOf(sent) <= until + 1e-9) {
      const double at = arrivalOf(sent);
      for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t k = 0; k < ch; ++k) data[i * ch + k] = frameValue(sent + i);
      }
      sent += frames;
      feed->follower.push(data.data(), frames, at);
    }
  }
};

// Frames of one buffer of the IO block: kept, or only its silence after
// its first sound counted.
struct Side {
  bool keep = true;
  std::vector<float> out;
  bool heard = false;
  std::size_t silent = 0;

  void add(const float* data, std::size_t frames, std::size_t stride) {
    for (std::size_t i = 0; i < frames * stride; i += stride) {
      if (keep) out.push_back(data[i]);
      heard = heard || data[i] != 0.0f;
      if (heard && data[i] == 0.0f) ++silent;
    }
  }
};

// A capture of one microphone and the tap, its cycles started at `start`
// on the monotonic clock (after what one stopped before held, if any); the
// IO block hands each buffer (the tap's left channel) to its side, and
// keeps when the first frame is due.
struct Rig {
  CaptureTiming c;
  Side mic;
  Side tap;
  std::optional<std::uint64_t> firstAt;
  double start = 1.0;

  explicit Rig(double startAt = 1.0, HeldPlaced before = {}) : start(startAt) {
    c.rate = rate;
    c.hasTap = true;
    c.micBuffers = 1;
    startCycles(c, nanos(start), before.until, before.delay);
    c.block = std::make_shared<AudioDeviceIOBlock>(
        [this](const AudioTimeStamp&, const AudioBufferList& list, const AudioTimeStamp& inputTime) {
          if (!firstAt) firstAt = inputTime.hostTime;
          const std::size_t frames = list.buffers[0].dataByteSize / sizeof(float);
          mic.add(static_cast<const float*>(list.buffers[0].data), frames, 1);
          tap.add(static_cast<const float*>(list.buffers[1].data), frames, 2);
        });
  }

  CaptureFeed* addMic() {
    c.mics.push_back(std::make_unique<CaptureFeed>(1, rate, c.startDelay));
    c.mics.back()->timing = &c;
    return c.mics.back().get();
  }
  CaptureFeed* addTap(std::uint32_t sinkInput) {
    auto& feed = c.taps[sinkInput] = std::make_unique<CaptureFeed>(2, rate, c.startDelay);
    feed->timing = &c;
    return feed.get();
  }

  // Output frame i's place on the monotonic clock, for cycles at the pace
  // they kept.
  double placeOf(std::size_t i) const {
    return static_cast<double>(*firstAt) / 1e9 + static_cast<double>(i) / (rate * c.outputPace);
  }
};

// The output's monitor may report a pace its own device does not keep (a
// driver's estimate gone wrong), while the streams run on the system
// clock. The cycles follow it only as far as every stream can steer to:
// beyond, each would fall behind them and realign, heard as a hole, again
// and again for as long as the recording lasts.
TEST(CaptureCycles, TheCyclesPaceStaysWhereTheStreamsCanFollow) {
  struct Case {
    const char* what;
    double monitorFast;
    double paceFrom, paceTo;  // the cycles' pace at the end
  };
  constexpr double reach = 1.0 + DriftFollower::maxSteer;
  const Case cases[] = {
      {"a monitor 0.3 % fast is followed", 0.003, 1.0025, 1.0035},
      {"a monitor 1 % fast", 0.01, 1.002, reach},
      {"a monitor 1.5 % fast", 0.015, 1.002, reach},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Rig r;
    r.mic.keep = r.tap.keep = false;
    Stream mic{r.addMic()};
    Stream far{r.addTap(7)};
    const double seconds = 300;
    for (std::uint64_t now = nanos(r.start) + cycleNanos; now <= nanos(r.start + seconds); now += cycleNanos) {
      const double t = static_cast<double>(now) / 1e9;
      mic.runUntil(t);
      far.runUntil(t);
      paceCycles(r.c, now, 100.0 + (t - r.start) * (1.0 + k.monitorFast));
      while (deliverCycle(r.c, now)) {
      }
    }
    EXPECT_GE(r.c.outputPace, k.paceFrom);
    EXPECT_LT(r.c.outputPace, k.paceTo);
    for (auto* f : {&r.c.mics[0]->follower, &r.c.taps[7]->follower}) {
      EXPECT_EQ(f->realigns(), 0u);
      EXPECT_EQ(f->underruns(), 0u);
    }
    EXPECT_EQ(r.mic.silent, 0u) << "frames of silence in the microphone";
    EXPECT_EQ(r.tap.silent, 0u) << "frames of silence in the far side";
  }
}

// A stream heard whose device floods it (300 ms handed over at once) is
// cut back to the delay once: the log says so, with how much, and of that
// stream alone.
TEST(CaptureCycles, ACutInAStreamHeardIsSaidWithItsLength) {
  Rig r;
  r.mic.keep = r.tap.keep = false;
  std::vector<std::string> said;
  r.c.log = [&](const std::string& line) { said.push_back(line); };
  Stream mic{r.addMic()};
  Stream far{r.addTap(7)};
  const std::vector<float> flood(static_cast<std::size_t>(0.3 * rate), 0.5f);
  bool flooded = false;
  for (std::uint64_t now = nanos(r.start) + cycleNanos; now <= nanos(r.start + 10); now += cycleNanos) {
    const double t = static_cast<double>(now) / 1e9;
    mic.runUntil(t);
    far.runUntil(t);
    if (!flooded && t >= r.start + 5) {
      flooded = true;
      r.c.mics[0]->follower.push(flood.data(), flood.size(), t);
    }
    while (deliverCycle(r.c, now)) {
    }
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].rfind("звук: микрофон отстал от общей задержки; ", 0), 0u) << said[0];
  const int ms = std::stoi(said[0].substr(said[0].find("; ") + 2));
  EXPECT_NEAR(ms, 300, 30) << said[0];
  EXPECT_EQ(r.c.taps[7]->follower.realigns(), 0u);
}

// Whatever a stream delivered before the stop is in the recording, in its
// place (when it came in, and the capture's delay after), up to the end of
// the last cycles: also a far side that began too shortly before the stop
// to be heard yet, and one whose stream ended (its input moved, the new
// monitor not made yet) while it still held what it had. The cycles run
// up to a stop between two of them; the flush runs at that moment.
TEST(CaptureCycles, AtTheStopWhatEveryStreamHoldsGoesOutInItsPlace) {
  struct Case {
    const char* what;
    double farFor;                 // seconds before the stop it began
    std::optional<double> endedAt;  // seconds before the stop its stream ended
    bool micLive;
    bool micBlocks = false;  // a source that posts 2-s blocks, between two of them
  };
  const Case cases[] = {
      {"a far side that began 0.1 s before the stop", 0.1, {}, true},
      {"a far side that began 0.2 s before the stop", 0.2, {}, true},
      {"a far side heard for 2 s", 2.0, {}, true},
      {"a far side that ended 0.1 s before the stop, no live stream", 2.0, 0.1, false},
      {"a far side not heard yet that ended 0.1 s before the stop, no live stream", 0.2, 0.1, false},
      {"a far side that ended 0.1 s before the stop beside a microphone", 2.0, 0.1, true},
      {"a far side heard for 3 s beside a microphone that posts 2-s blocks", 3.0, {}, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Rig r;
    const double stop = r.start + 5.007;
    std::optional<Stream> mic;
    if (k.micLive) {
      mic = Stream{r.addMic(), r.start};
      if (k.micBlocks) mic->frames = static_cast<std::size_t>(2 * rate);
    } else {
      r.c.mics.push_back(nullptr);
    }
    Stream far{r.addTap(7), stop - k.farFor};
    if (k.endedAt) far.until = stop - *k.endedAt;
    bool ended = false;
    auto runStreams = [&](double t) {
      if (mic) mic->runUntil(t);
      if (t >= far.from) far.runUntil(t);
      if (k.endedAt && !ended && t >= far.until) {
        ended = true;
        retireFeed(r.c, std::move(r.c.taps[7]), 1);
        r.c.taps.erase(7);
      }
    };
    for (std::uint64_t now = nanos(r.start) + cycleNanos; now <= nanos(stop); now += cycleNanos) {
      runStreams(static_cast<double>(now) / 1e9);
      while (deliverCycle(r.c, now)) {
      }
    }
    runStreams(stop);
    const std::size_t beforeFlush = r.tap.out.size();
    const HeldPlaced placed = flushHeld(r.c, nanos(stop));
    if (r.tap.out.size() == beforeFlush) {
      ADD_FAILURE() << "no last cycles";
      continue;
    }

    // Each frame heard where it belongs, one on from the one before.
    const std::vector<float>& out = r.tap.out;
    std::size_t i = 0;
    while (i < out.size() && out[i] == 0.0f) ++i;
    if (i == out.size()) {
      ADD_FAILURE() << "the far side is not heard at all";
      continue;
    }
    const std::size_t firstHeard = i;
    // Beside blocks it is first heard when their delay is known, on a
    // cycle's edge, and may lose up to a cycle of its start there.
    EXPECT_LT(frameOf(out[i]), (k.micBlocks ? 0.02 : 0.005) * rate) << "its start is cut";
    std::size_t misplaced = 0;
    for (; i < out.size() && out[i] != 0.0f; ++i) {
      const double n = frameOf(out[i]);
      const double place = far.from + (n + 1) / rate + placed.delay;
      if (std::abs(r.placeOf(i) - place) > 0.005) ++misplaced;
      if (i > firstHeard) {
        const double step = n - frameOf(out[i - 1]);
        EXPECT_TRUE(step > 0.9 && step < 1.1) << "a jump of " << step << " frames at output " << i;
      }
    }
    EXPECT_EQ(misplaced, 0u) << "frames out of place";
    const std::size_t lastHeard = i - 1;
    while (i < out.size() && out[i] == 0.0f) ++i;
    EXPECT_EQ(i, out.size()) << "sound after silence at output " << i;
    // Every frame delivered before the stop, but the flush's margin (the
    // resampler's look-ahead, and its steering over what is held) and
    // the time since the last cycle: also when the microphone beside it,
    // a source that posts in blocks, has less to give until its next block.
    const double margin = 0.03 + 2 * DriftFollower::maxSteer * placed.delay + 0.02;
    const auto due = static_cast<double>(far.sent) - margin * rate;
    EXPECT_GE(frameOf(out[lastHeard]), due)
        << "heard up to frame " << frameOf(out[lastHeard]) << " of " << far.sent << " delivered";
  }
}

// The first frame a stream delivered that is heard, where it is heard and
// where it belongs, a stream that began at `from` being heard `delay`
// after its frames came in.
struct Start {
  double frame = -1;
  double heardAt = 0;
  double belongsAt = 0;
};
Start startOf(const Rig& r, const std::vector<float>& out, double from, double delay) {
  std::size_t i = 0;
  while (i < out.size() && out[i] == 0.0f) ++i;
  if (i == out.size()) return {};
  const double n = frameOf(out[i]);
  return {n, r.placeOf(i), from + (n + 1) / rate + delay};
}

// A device rebuild: the capture stops, and one made moments later on the
// same devices takes over after what the stopped one's last cycles held.
// What its new streams deliver from their first moment on is heard, at
// the delay the stopped one had: after a source that posts in blocks
// raised it, that delay reaches well past where the new one begins.
TEST(CaptureCycles, ACaptureThatTakesOverHearsItsStreamsFromTheirFirstFrame) {
  struct Case {
    const char* what;
    double delay;  // the stopped capture's
  };
  const Case cases[] = {
      {"the capture's own delay", target},
      {"a delay raised to 1.1 s by a source that posts in blocks", 1.1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Rig before;
    before.mic.keep = before.tap.keep = false;
    Stream mic{before.addMic()};
    Stream far{before.addTap(7)};
    before.c.mics[0]->follower.raiseTarget(k.delay);
    const double stop = before.start + 5.007;
    for (std::uint64_t now = nanos(before.start) + cycleNanos; now <= nanos(stop); now += cycleNanos) {
      mic.runUntil(static_cast<double>(now) / 1e9);
      far.runUntil(static_cast<double>(now) / 1e9);
      while (deliverCycle(before.c, now)) {
      }
    }
    mic.runUntil(stop);
    far.runUntil(stop);
    const HeldPlaced placed = flushHeld(before.c, nanos(stop));
    EXPECT_NEAR(placed.delay, k.delay, 1e-9);

    const double restart = stop + 0.03;
    Rig after(restart, placed);
    Stream mic2{after.addMic(), restart + 0.01};
    Stream far2{after.addTap(9), restart + 0.01};
    for (std::uint64_t now = nanos(restart) + cycleNanos; now <= nanos(restart + 4.0); now += cycleNanos) {
      mic2.runUntil(static_cast<double>(now) / 1e9);
      far2.runUntil(static_cast<double>(now) / 1e9);
      while (deliverCycle(after.c, now)) {
      }
    }
    ASSERT_TRUE(after.firstAt.has_value()) << "no cycle after the rebuild";
    EXPECT_NEAR(static_cast<double>(*after.firstAt), static_cast<double>(placed.until), 1e3)
        << "the first cycle is not where the stopped capture's last ended";
    for (const auto& [side, stream, name] :
         {std::tuple{&after.mic, &mic2, "microphone"}, std::tuple{&after.tap, &far2, "far side"}}) {
      const Start s = startOf(after, side->out, stream->from, k.delay);
      EXPECT_GE(s.frame, 0) << "the " << name << " is not heard";
      // A stream is first heard on a cycle's edge, and may lose up to a
      // cycle of its start there, as any stream's start does.
      EXPECT_LT(s.frame, 0.02 * rate) << "the " << name << "'s first " << s.frame / rate * 1e3 << " ms are cut";
      EXPECT_NEAR(s.heardAt, s.belongsAt, 0.005) << "the " << name << " is heard out of place";
      EXPECT_EQ(side->silent, 0u) << "frames of silence in the " << name;
    }
  }
}

}  // namespace
}  // namespace quorbel::platform
