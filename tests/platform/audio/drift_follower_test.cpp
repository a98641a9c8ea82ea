#include "platform/audio/drift_follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace quorbel::platform {
namespace {

constexpr double rate = 48000;
constexpr double target = 0.1;
constexpr std::size_t cycle = 960;  // 20 ms
constexpr int period = 4800;        // the fed ramp's, in frames

// A device that makes a ramp at 48000·(1+ppm/1e6) frames per second and
// hands it over in 10 ms blocks, each up to `lateBy` seconds after it was
// made (a server and a scheduler between it and us); cycles of 20 ms read
// it, each woken up to `lateBy` late as well.
struct Device {
  double ppm = 0;
  double lateBy = 0;
  double produced = 0;  // frames made so far, on its own clock
  long long sent = 0;
  std::mt19937 random{7};

  double late() { return std::uniform_real_distribution<double>(0, lateBy)(random); }

  void runUntil(double now, DriftFollower& f) {
    const double rateHere = rate * (1 + ppm / 1e6);
    while ((produced + 480) / rateHere <= now) {
      float block[480];
      for (float& v : block) v = static_cast<float>(static_cast<double>(sent++ % period) / period - 0.5);
      produced += 480;
      f.push(block, 480, produced / rateHere + late());
    }
  }
};

struct Followed {
  std::vector<float> out;
  std::vector<double> delays;
  std::vector<double> ratios;
};

Followed follow(double ppm, double seconds, std::size_t backlog = 0, double lateBy = 0) {
  DriftFollower f(1, rate, target, 8192);
  Device d{ppm, lateBy};
  std::vector<float> burst(backlog, 0.25f);
  if (backlog > 0) f.push(burst.data(), backlog, 0.0);
  Followed r;
  std::vector<float> chunk(cycle);
  for (double due = 0.02; due <= seconds; due += 0.02) {
    d.runUntil(due + d.late(), f);
    f.pull(chunk.data(), cycle, due);
    r.out.insert(r.out.end(), chunk.begin(), chunk.end());
    r.delays.push_back(f.delaySeconds());
    r.ratios.push_back(f.ratio());
  }
  return r;
}

// Frames where the ramp jumps (other than at its wrap, where the
// resampler's curve rings for a few frames) or where it holds at zero for
// a millisecond or more: audio cut or inserted.
std::vector<std::size_t> faults(const std::vector<float>& x, std::size_t from) {
  std::vector<std::size_t> at;
  const double step = 1.0 / period;
  auto wrapAt = [&](std::size_t i) { return i > 0 && i < x.size() && x[i] - x[i - 1] < -0.5f; };
  std::size_t zeros = 0;
  std::size_t lastWrap = 0;
  for (std::size_t i = from + 1; i < x.size(); ++i) {
    zeros = x[i] == 0.0f ? zeros + 1 : 0;
    if (zeros == 48) at.push_back(i);
    if (wrapAt(i)) lastWrap = i;
    // The last frames may ring toward a wrap that falls just past the end.
    if (i - lastWrap <= 3 || i + 3 >= x.size() || wrapAt(i + 1) || wrapAt(i + 2) || wrapAt(i + 3)) continue;
    if (std::abs(x[i] - x[i - 1] - step) > 20 * step) at.push_back(i);
  }
  return at;
}

struct Case {
  double ppm;
  double lateBy;  // seconds
};

// "minus5000ppm_late10ms": how a failing case reads in the test's output.
std::string caseName(const Case& c) {
  const long ppm = std::lround(c.ppm);
  return (ppm < 0 ? "minus" : "plus") + std::to_string(std::labs(ppm)) + "ppm_late" +
         std::to_string(std::lround(c.lateBy * 1000)) + "ms";
}

void PrintTo(const Case& c, std::ostream* os) { *os << caseName(c); }

class DriftFollowerTable : public ::testing::TestWithParam<Case> {};

TEST_P(DriftFollowerTable, FollowsTheDeviceWithoutCuttingOrPaddingAndHoldsItsDelay) {
  const double ppm = GetParam().ppm;
  const Followed r = follow(ppm, 120, 0, GetParam().lateBy);
  // Silent until on target, then heard without a fault to the end.
  std::size_t first = 0;
  while (first < r.out.size() && r.out[first] == 0.0f) ++first;
  ASSERT_LT(first, static_cast<std::size_t>(0.3 * rate));
  const auto bad = faults(r.out, first + 8);
  EXPECT_TRUE(bad.empty()) << bad.size() << " faults, the first at frame " << bad.front();
  // Heard on time throughout; on target once the device's pace is found
  // and what was late or early meanwhile steered out (a minute).
  const double lateBy = GetParam().lateBy;
  for (std::size_t i = 50; i < r.delays.size(); ++i) {
    ASSERT_NEAR(r.delays[i], target, 0.04 + lateBy) << "cycle " << i << " at " << ppm << " ppm";
    if (i >= 3000) {
      ASSERT_NEAR(r.delays[i], target, 0.012 + lateBy) << "cycle " << i << " at " << ppm << " ppm";
    }
  }
  // The pace is near the device's within seconds, and then steady: what
  // the steering adds to it, jitter and all, is no pitch a narrow-band
  // measure of a second would notice. Half a minute on, the delay lost
  // while its pace was found is steered back, and the pitch is the
  // device's.
  const double device = 1 + ppm / 1e6;
  for (std::size_t i = 500; i < r.ratios.size(); ++i) {
    ASSERT_NEAR(r.ratios[i], device, 1500e-6) << "cycle " << i << " at " << ppm << " ppm";
    if (i >= 1500) {
      ASSERT_NEAR(r.ratios[i], device, 400e-6) << "cycle " << i << " at " << ppm << " ppm";
    }
    if (i >= 1000 && i + 50 < r.ratios.size()) {
      ASSERT_NEAR(r.ratios[i + 50], r.ratios[i], 100e-6) << "cycle " << i << " at " << ppm << " ppm";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PpmAndLateness, DriftFollowerTable,
                         ::testing::Values(Case{-5000, 0}, Case{-500, 0}, Case{0, 0}, Case{500, 0},
                                           Case{5000, 0}, Case{-5000, 0.01}, Case{0, 0.01},
                                           Case{5000, 0.01}),
                         [](const ::testing::TestParamInfo<Case>& param) { return caseName(param.param); });

TEST(DriftFollower, AStartWithABacklogIsHeardOnTargetNotLateByTheBacklog) {
  // 0.4 s handed over at once before the first cycle.
  const Followed r = follow(0, 10, 19200);
  EXPECT_NEAR(r.delays[5], target, 0.03);
  for (std::size_t i = 50; i < r.delays.size(); ++i) ASSERT_NEAR(r.delays[i], target, 0.012);
  EXPECT_TRUE(faults(r.out, static_cast<std::size_t>(0.5 * rate)).empty());
  // and without steering to get there.
  for (double ratio : r.ratios) ASSERT_NEAR(ratio, 1.0, 300e-6);
}

// A device of a steady pace read by cycles that stall now and then: for
// `stall` seconds every 10 s nothing is read or handed out, then the
// deliveries of that time come in at once and the cycles catch up; or the
// device pauses for `pause` seconds once, making nothing meanwhile.
struct Hiccups {
  std::vector<float> out;
  std::vector<double> delays;
  std::vector<double> ratios;
  std::uint32_t realigns = 0;
  std::uint32_t underruns = 0;
};

Hiccups withHiccups(int stallMs, int pauseMs) {
  DriftFollower f(1, rate, target, 8192);
  Hiccups r;
  std::vector<float> chunk(cycle);
  long long sent = 0;
  int producedMs = 0;  // of the device's time
  std::vector<double> missed;
  auto pull = [&](double due) {
    f.pull(chunk.data(), cycle, due);
    r.out.insert(r.out.end(), chunk.begin(), chunk.end());
    r.delays.push_back(f.delaySeconds());
    r.ratios.push_back(f.ratio());
  };
  for (int nowMs = 20; nowMs <= 60'000; nowMs += 20) {
    const double now = nowMs / 1000.0;
    if (stallMs > 0 && nowMs % 10'000 > 10'000 - stallMs) {
      missed.push_back(now);
      continue;
    }
    // Woken again: the cycles missed run first, then what the device
    // delivered meanwhile is read, all of it now.
    for (double due : missed) pull(due);
    missed.clear();
    const int pausedMs = nowMs >= 30'000 ? pauseMs : 0;
    while (producedMs + 10 + pausedMs <= nowMs) {
      float block[480];
      for (float& v : block) v = static_cast<float>(static_cast<double>(sent++ % period) / period - 0.5);
      producedMs += 10;
      f.push(block, 480, now);
    }
    pull(now);
  }
  r.realigns = f.realigns();
  r.underruns = f.underruns();
  return r;
}

TEST(DriftFollower, OurOwnStallIsNeitherAJumpNorAPitch) {
  // Shorter than what is held: nothing runs dry.
  const Hiccups r = withHiccups(80, 0);
  EXPECT_EQ(r.realigns, 0u);
  EXPECT_EQ(r.underruns, 0u);
  for (std::size_t i = 500; i < r.ratios.size(); ++i) ASSERT_NEAR(r.ratios[i], 1.0, 300e-6) << i;
}

TEST(DriftFollower, ADevicePauseIsHeardAsSilenceWithoutAPitch) {
  const Hiccups r = withHiccups(0, 80);
  EXPECT_EQ(r.realigns, 1u);
  for (std::size_t i = 500; i < r.ratios.size(); ++i) ASSERT_NEAR(r.ratios[i], 1.0, 300e-6) << i;
  const std::size_t resumed = r.ratios.size() - 1;
  EXPECT_NEAR(r.delays[resumed], target, 0.012);
}

// A stream whose first delivery is long: a backlog when the device then
// delivers as usual (heard at the target, what is older dropped once), a
// source posting in blocks when nothing follows it (heard as late as its
// blocks are long, nothing dropped or padded after the first), also when a
// loaded machine reads each block's pieces milliseconds apart.
TEST(DriftFollower, ALongFirstDeliveryIsABacklogOrASourceThatPostsInBlocks) {
  struct FirstDelivery {
    const char* what;
    int blockMs;  // 0: the device delivers every 10 ms after its backlog
    double heardAfter;
    int pieces = 1;  // each block read in this many pieces, 1.2 ms apart
  };
  const FirstDelivery cases[] = {
      {"backlog", 0, target}, {"blocks", 2000, 2.1}, {"blocks read in pieces", 2000, 2.1, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DriftFollower f(1, rate, target, 8192);
    std::vector<float> out(cycle);
    std::vector<float> heard;
    long long sent = 0;
    auto deliver = [&](int frames, double at) {
      std::vector<float> block(static_cast<std::size_t>(frames));
      for (float& v : block) v = static_cast<float>(static_cast<double>(sent++ % period) / period - 0.5);
      const std::size_t piece = block.size() / static_cast<std::size_t>(c.pieces) + 1;
      for (std::size_t from = 0, i = 0; from < block.size(); from += piece, ++i) {
        f.push(block.data() + from, std::min(piece, block.size() - from), at + 0.0012 * static_cast<double>(i));
      }
    };
    deliver(c.blockMs == 0 ? 72000 : 48 * c.blockMs, 0.0);  // 1.5 s or a block at once
    int deliveredMs = 0;
    for (int nowMs = 20; nowMs <= 20'000; nowMs += 20) {
      const int step = c.blockMs == 0 ? 10 : c.blockMs;
      while (deliveredMs + step <= nowMs) {
        deliveredMs += step;
        deliver(48 * step, deliveredMs / 1000.0);
      }
      f.pull(out.data(), cycle, nowMs / 1000.0);
      heard.insert(heard.end(), out.begin(), out.end());
    }
    EXPECT_NEAR(f.target(), c.heardAfter, 0.01);
    std::size_t first = 0;
    while (first < heard.size() && heard[first] == 0.0f) ++first;
    const auto bad = faults(heard, first + 8);
    EXPECT_TRUE(bad.empty()) << bad.size() << " faults, the first at frame " << bad.front();
    EXPECT_EQ(f.underruns(), 0u);
  }
}

TEST(DriftFollower, ADeviceThatStopsIsSilenceAndComesBackOnTarget) {
  DriftFollower f(2, rate, target, 8192);
  std::vector<float> in(2 * 480, 0.5f);
  std::vector<float> out(2 * cycle);
  double now = 0;
  auto cycleWith = [&](bool device) {
    now += 0.02;
    if (device) {
      f.push(in.data(), 480, now - 0.01);
      f.push(in.data(), 480, now);
    }
    f.pull(out.data(), cycle, now);
  };
  for (int i = 0; i < 100; ++i) cycleWith(true);
  EXPECT_TRUE(f.primed());
  for (int i = 0; i < 10; ++i) cycleWith(false);
  EXPECT_FALSE(f.primed());
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(f.underruns(), 1u);
  for (int i = 0; i < 20; ++i) cycleWith(true);
  EXPECT_TRUE(f.primed());
  EXPECT_NEAR(f.delaySeconds(), target, 0.025);
  EXPECT_FLOAT_EQ(out[2 * cycle - 1], 0.5f);
}

TEST(DriftFollower, WhatARealignCutsOfAStreamHeardIsCounted) {
  // Heard on target, then the device hands over 300 ms it held back (a
  // server that stalled): what is older than the delay goes in one cut,
  // and the count says how much, so that the recording can tell of it.
  DriftFollower f(1, rate, target, 8192);
  std::vector<float> in(480, 0.5f);
  std::vector<float> out(cycle);
  double now = 0;
  for (int i = 0; i < 250; ++i) {
    now += 0.02;
    f.push(in.data(), 480, now - 0.01);
    f.push(in.data(), 480, now);
    f.pull(out.data(), cycle, now);
  }
  ASSERT_TRUE(f.primed());
  EXPECT_EQ(f.realignedFrames(), 0u);
  now += 0.02;
  for (int k = 0; k < 30 + 2; ++k) f.push(in.data(), 480, now);
  for (int i = 0; i < 50; ++i) {
    f.pull(out.data(), cycle, now);
    now += 0.02;
    f.push(in.data(), 480, now - 0.01);
    f.push(in.data(), 480, now);
  }
  EXPECT_EQ(f.realigns(), 1u);
  EXPECT_NEAR(static_cast<double>(f.realignedFrames()) / rate, 0.3, 0.03);
  EXPECT_NEAR(f.delaySeconds(), target, 0.025);
}

TEST(DriftFollower, ABacklogHandedOverInOneRushBeforeTheLiveSoundIsHeard) {
  // A source nobody read for 45 s hands its backlog over at a hundred times
  // its pace when a stream connects, and the live sound follows at once.
  DriftFollower f(1, rate, 0.25, cycle);
  std::vector<float> in(480, 0.5f);
  std::vector<float> out(cycle);
  double due = 0.02;
  for (std::size_t i = 0; i < 4500; ++i) {
    const double now = static_cast<double>(i) * 0.0001;
    if (now >= due) {
      f.pull(out.data(), cycle, due);
      due += 0.02;
    }
    f.push(in.data(), 480, now);
  }
  std::size_t heard = 0;
  std::size_t total = 0;
  for (; due < 20.0; due += 0.02) {
    f.push(in.data(), 480, due - 0.01);
    f.push(in.data(), 480, due);
    f.pull(out.data(), cycle, due);
    if (due < 10.0) continue;
    for (float sample : out) {
      ++total;
      heard += sample != 0.0f ? 1 : 0;
    }
  }
  EXPECT_GT(heard, total * 9 / 10) << "the side stayed silent after its backlog";
}

// A stream that brought a few frames, then nothing while our thread stood
// still and its cycles caught up in long steps: too few for one of those
// steps, they are not kept until more come, to be heard as late as those.
// What is older than the delay by then is trimmed, counted; the stream is
// heard once it delivers again, and no frame later than the delay.
TEST(DriftFollower, AFewFramesLeftWaitingThroughAStallAreTrimmedNotHeardLate) {
  DriftFollower f(1, rate, target, 8192);
  std::vector<double> arrival;  // of each frame, by its number
  auto deliver = [&](double at) {
    float block[480];
    for (float& v : block) {
      arrival.push_back(at);
      v = static_cast<float>(arrival.size());
    }
    f.push(block, 480, at);
  };
  for (double at : {1.00, 1.01, 1.02}) deliver(at);
  std::vector<float> chunk(2048);
  double latest = 0;  // the most any frame heard came after its arrival
  std::size_t heard = 0;
  auto pull = [&](double due, std::size_t frames) {
    f.pull(chunk.data(), frames, due);
    for (std::size_t j = 0; j < frames; ++j) {
      if (chunk[j] == 0.0f) continue;
      ++heard;
      const auto n = static_cast<std::size_t>(std::lround(chunk[j])) - 1;
      latest = std::max(latest, due + static_cast<double>(j) / rate - arrival.at(n));
    }
  };
  // Stood still from 1.03 s to 1.65 s: the cycles missed run in steps.
  for (double due = 1.03; due < 1.65; due += 2048 / rate) pull(due, 2048);
  EXPECT_EQ(heard, 0u);
  EXPECT_EQ(f.trimmedFrames(), 1440u) << "what was older than the delay before the stream could be heard";
  // The device delivers again from 1.7 s on.
  double next = 1.70;
  for (double due = 1.66; due < 4.0; due += 0.02) {
    while (next <= due + 1e-9) {
      deliver(next);
      next += 0.01;
    }
    pull(due, cycle);
  }
  EXPECT_GT(heard, static_cast<std::size_t>(2 * rate));
  EXPECT_LE(latest, target + 0.01);
}

TEST(DriftFollower, APushOfNothingChangesNothing) {
  DriftFollower f(2, rate, target, cycle);
  std::vector<float> in(2 * 480, 0.5f);
  std::vector<float> out(2 * cycle);
  double now = 0;
  for (int i = 0; i < 200; ++i) {
    now += 0.02;
    f.push(in.data(), 480, now - 0.01);
    f.push(in.data(), 0, now - 0.005);
    f.push(in.data(), 480, now);
    f.pull(out.data(), cycle, now);
  }
  EXPECT_TRUE(std::isfinite(f.ratio()));
  EXPECT_FLOAT_EQ(out[2 * cycle - 1], 0.5f);
}

// Cycles timed by an output whose clock is off the system's read a device
// on the system's clock: what the device makes per frame the cycles hand
// out is its pace over theirs, and a constant difference is neither a
// standing error nor a hole or cut every half minute. A stream is at that
// pace from its first frame heard: one made mid-call beside a side heard
// already stays with it instead of falling behind while it finds the pace.
TEST(DriftFollower, CyclesAtAnOutputsOwnPaceAreFollowedWithoutHolesOrCuts) {
  for (double outputPpm : {-5000.0, 3000.0, 5000.0}) {
    SCOPED_TRACE(outputPpm);
    DriftFollower f(1, rate, target, 8192);
    Device d{0};
    const double pace = 1 + outputPpm / 1e6;
    std::vector<float> chunk(8192);
    std::vector<float> out;
    double position = 0;
    std::size_t emitted = 0;
    double worstOffTarget = 0;
    for (double now = 0.02; now <= 120; now += 0.02) {
      d.runUntil(now, f);
      position += 0.02 * pace * rate;
      const std::size_t n = static_cast<std::size_t>(position) - emitted;
      f.pull(chunk.data(), n, now - static_cast<double>(n) / (rate * pace), pace);
      emitted += n;
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (f.heard()) worstOffTarget = std::max(worstOffTarget, std::abs(f.delaySeconds() - target));
    }
    EXPECT_LT(worstOffTarget, 0.005);
    EXPECT_EQ(f.realigns(), 0u);
    EXPECT_EQ(f.underruns(), 0u);
    const auto bad = faults(out, static_cast<std::size_t>(rate));
    EXPECT_TRUE(bad.empty()) << bad.size() << " faults, the first at frame " << bad.front();
    EXPECT_NEAR(f.delaySeconds(), target, 0.005);
    EXPECT_NEAR(f.ratio(), 1 / pace, 200e-6);
  }
}

// Deliveries of a second or more: the catch-up after each of two stalls
// of our own, far apart, is no source that posts in blocks, and leaves the
// target as it was; blocks that come as often as they are long raise it.
TEST(DriftFollower, OnlyLongDeliveriesThatComeAgainAtTheirOwnPaceRaiseTheTarget) {
  struct Deliveries {
    const char* what;
    int blockMs;
    std::vector<int> stallsAtMs;  // 1.5 s each
    double target;
  };
  const Deliveries cases[] = {{"two stalls of 1.5 s", 10, {12'000, 24'000}, target},
                        {"blocks of 1.5 s", 1500, {}, 1.6}};
  for (const Deliveries& c : cases) {
    SCOPED_TRACE(c.what);
    DriftFollower f(1, rate, target, 8192);
    std::vector<float> chunk(cycle);
    std::vector<float> heard;
    std::vector<float> block;
    long long sent = 0;
    int deliveredMs = 0;
    std::vector<double> missed;
    for (int nowMs = 20; nowMs <= 40'000; nowMs += 20) {
      const double now = nowMs / 1000.0;
      const bool stalled = std::any_of(c.stallsAtMs.begin(), c.stallsAtMs.end(),
                                       [&](int at) { return nowMs > at && nowMs < at + 1500; });
      if (stalled) {
        missed.push_back(now);
        continue;
      }
      // Woken again: what came meanwhile is read at once, then the cycles
      // missed catch up.
      block.clear();
      while (deliveredMs + c.blockMs <= nowMs) {
        deliveredMs += c.blockMs;
        for (int i = 0; i < 48 * c.blockMs; ++i) {
          block.push_back(static_cast<float>(static_cast<double>(sent++ % period) / period - 0.5));
        }
      }
      if (!block.empty()) f.push(block.data(), block.size(), now);
      missed.push_back(now);
      for (double due : missed) {
        f.pull(chunk.data(), cycle, due);
        heard.insert(heard.end(), chunk.begin(), chunk.end());
      }
      missed.clear();
    }
    EXPECT_NEAR(f.target(), c.target, 0.01);
    EXPECT_EQ(f.underruns(), 0u);
    std::size_t first = 0;
    while (first < heard.size() && heard[first] == 0.0f) ++first;
    EXPECT_LT(static_cast<double>(first) / rate, c.target + 3.2);
    const auto bad = faults(heard, first + 8);
    EXPECT_TRUE(bad.empty()) << bad.size() << " faults, the first at frame " << bad.front();
  }
}

// However long a source's blocks, a stream aims no further than it can
// hold, and is heard.
TEST(DriftFollower, ATargetStaysWithinWhatTheStreamCanHold) {
  DriftFollower f(1, rate, target, cycle);
  f.raiseTarget(10.0);
  EXPECT_LT(f.target(), 4.0);
  const double raised = f.target();
  f.raiseTarget(0.05);
  EXPECT_EQ(f.target(), raised) << "a target is never lowered";
  Device d{0};
  std::vector<float> out(cycle);
  for (double due = 0.02; due <= 8; due += 0.02) {
    d.runUntil(due, f);
    f.pull(out.data(), cycle, due);
  }
  EXPECT_TRUE(f.primed());
  EXPECT_NE(out[cycle - 1], 0.0f);
}

// A stream still waiting for its target when the recording stops: what
// it holds goes out after the silence it still waited out, where it would
// have been heard, instead of going with it.
TEST(DriftFollower, AStreamNotHeardYetAtTheStopGoesOutWhereItWouldHaveBeenHeard) {
  DriftFollower f(1, rate, 0.25, 8192);
  Device d{0};
  std::vector<float> out(cycle);
  double due = 0.02;
  for (; due < 0.15; due += 0.02) {
    d.runUntil(due, f);
    f.pull(out.data(), cycle, due);
  }
  ASSERT_FALSE(f.primed());
  const double waited = f.delaySeconds();
  std::vector<float> drained;
  for (int i = 0; i < 20; ++i, due += 0.02) {
    f.drain(out.data(), cycle, due);
    drained.insert(drained.end(), out.begin(), out.end());
  }
  std::size_t first = 0;
  while (first < drained.size() && drained[first] == 0.0f) ++first;
  EXPECT_NEAR(static_cast<double>(first) / rate, 0.25 - waited - 0.02, 0.012);
  const auto held = static_cast<std::size_t>(0.13 * rate);
  ASSERT_LT(first + held, drained.size()) << "what it held was not drained";
  drained.resize(first + held);
  EXPECT_TRUE(faults(drained, first + 8).empty());
}

// A stream let go of before it was heard (moved, ended, or the recording
// stopped) hands out what it holds where it would have been heard: what
// came in longer ago than its delay is dropped there, as a pull would have
// trimmed it, and counted the same way. Each row hands its frames over at
// once, then drains.
TEST(DriftFollower, WhatADrainDropsOfAStreamNotHeardYetIsCounted) {
  struct Drain {
    const char* what;
    double heldSeconds;   // handed over at once
    double drainedAfter;  // seconds after it came in
  };
  const Drain cases[] = {
      {"half a second, drained at once", 0.5, 0.02},
      {"a 2-s block not yet known for one, drained at once", 2.0, 0.02},
      {"a tenth of a second, drained after its delay", 0.1, 0.3},
      {"a tenth of a second, drained before its delay", 0.1, 0.05},
  };
  for (const Drain& c : cases) {
    SCOPED_TRACE(c.what);
    DriftFollower f(1, rate, 0.25, 8192);
    const auto frames = static_cast<std::size_t>(c.heldSeconds * rate);
    std::vector<float> ramp(frames);
    for (std::size_t i = 0; i < frames; ++i) ramp[i] = static_cast<float>(i + 1);
    f.push(ramp.data(), frames, 1.0);
    std::vector<float> out(cycle);
    std::size_t heard = 0;
    for (double due = 1.0 + c.drainedAfter; due < 4.0 + c.drainedAfter; due += 0.02) {
      f.drain(out.data(), cycle, due);
      heard += static_cast<std::size_t>(std::count_if(out.begin(), out.end(), [](float v) { return v != 0.0f; }));
    }
    // The resampler's first frames read its history of silence.
    EXPECT_NEAR(static_cast<double>(heard + f.trimmedFrames()), static_cast<double>(frames), 4.0)
        << heard << " frames heard, " << f.trimmedFrames() << " counted as trimmed, of " << frames;
  }
}

// A recording's two streams, one a source that posts 1.5 s blocks, the
// other an ordinary device: both are heard at the delay the blocks need,
// the ordinary one without a hole when the delay rises: it waits for the
// other's first block to show what it is.
TEST(DriftFollower, TheStreamsOfARecordingAreHeardTogetherAtTheDelayTheSlowestNeeds) {
  DriftFollower blocks(1, rate, target, 8192);
  DriftFollower steady(1, rate, target, 8192);
  Device device{0};
  std::vector<float> chunk(cycle);
  std::vector<float> heard;
  std::vector<float> block;
  long long sent = 0;
  bool steadyHeard = false;
  for (int nowMs = 20; nowMs <= 20'000; nowMs += 20) {
    const double now = nowMs / 1000.0;
    // Its first block comes as the stream connects.
    if (nowMs % 1500 == 20) {
      block.clear();
      for (int i = 0; i < 72000; ++i) {
        block.push_back(static_cast<float>(static_cast<double>(sent++ % period) / period - 0.5));
      }
      blocks.push(block.data(), block.size(), now);
    }
    device.runUntil(now, steady);
    followTogether([&](auto&& visit) {
      visit(blocks);
      visit(steady);
    });
    blocks.pull(chunk.data(), cycle, now);
    steady.pull(chunk.data(), cycle, now);
    steadyHeard = steadyHeard || chunk[cycle - 1] != 0.0f;
    if (steadyHeard) heard.insert(heard.end(), chunk.begin(), chunk.end());
  }
  EXPECT_NEAR(blocks.target(), 1.6, 0.01);
  EXPECT_EQ(steady.target(), blocks.target());
  // Each frame is heard as long after it was made as the other side's.
  EXPECT_NEAR(blocks.delaySeconds(), 1.6, 0.01);
  EXPECT_NEAR(steady.delaySeconds(), 1.6, 0.01);
  EXPECT_EQ(steady.realigns(), 0u) << "heard, then silent while the delay rose";
  std::size_t first = 0;
  while (first < heard.size() && heard[first] == 0.0f) ++first;
  EXPECT_TRUE(faults(heard, first + 8).empty());
}

// A stream made mid-call beside a far side heard since the start (a
// microphone made anew, a moved input's new monitor): its first delivery
// long, the rest as it captures, at once or after a pause of our own
// thread, or after as much again that its writer owed; or a source that
// posts in blocks. What it brings from before the shared delay is trimmed
// and counted; the far side keeps its place, with no hole, unless a source
// shows by its third block that it cannot be heard sooner: then the delay
// rises once for both, every block after whole.
TEST(DriftFollower, AStreamJoiningMidCallNeverPutsAHoleIntoTheSideAlreadyHeard) {
  struct Joiner {
    const char* what;
    double firstSeconds;  // its first delivery, all captured before it joined
    double pauseSeconds;  // then nothing for this long
    int blockMs;          // 0: then every 10 ms
    double sharedAfter;   // the recording's delay at the end
    double farHoleSeconds;
    double trimmedSeconds;
  };
  // The delay a PulseAudio capture starts at.
  constexpr double shared = 0.25;
  const Joiner cases[] = {
      {"backlog of 1.5 s, the live sound at once", 1.5, 0.0, 0, shared, 0.0, 1.5 - shared},
      {"backlog of 1.5 s, then a pause", 1.5, 0.15, 0, shared, 0.0, 1.5 - shared},
      {"backlog of 3.8 s, then a pause", 3.8, 0.15, 0, shared, 0.0, 3.8 - shared},
      {"backlog of 1.5 s, then 1.2 s its writer owed", 1.5, 1.2, 0, shared, 0.0, 2.7 - 2 * shared},
      {"a source that posts 1.5-s blocks", 1.5, 0.0, 1500, 1.6, 1.6 - shared, 3.0 - 2 * shared},
  };
  constexpr double joinsAt = 10.0;
  constexpr double seconds = 26.0;
  for (const Joiner& c : cases) {
    SCOPED_TRACE(c.what);
    DriftFollower far(1, rate, shared, 8192);
    DriftFollower joiner(1, rate, shared, 8192);
    // Made while the far side is heard.
    joiner.join();
    Device device{0};
    // Each frame's value names when it was captured, on both sides alike.
    const auto firstFrame = static_cast<long long>(std::llround((joinsAt - c.firstSeconds) * rate));
    long long sent = 0;
    auto deliverUntil = [&](double at) {
      const auto upTo = static_cast<long long>(std::llround((at - joinsAt + c.firstSeconds) * rate));
      std::vector<float> block;
      for (; sent < upTo; ++sent) {
        const auto frame = static_cast<double>((firstFrame + sent) % period);
        block.push_back(static_cast<float>(frame / period - 0.5));
      }
      joiner.push(block.data(), block.size(), at);
    };
    std::vector<double> deliveries{joinsAt};
    const double step = c.blockMs == 0 ? 0.01 : c.blockMs / 1000.0;
    for (double at = joinsAt + std::max(c.pauseSeconds, step); at <= seconds; at += step) {
      deliveries.push_back(at);
    }
    std::size_t next = 0;
    std::vector<float> chunk(cycle);
    std::vector<float> farHeard;
    std::vector<float> joinerHeard;
    for (int nowMs = 20; nowMs <= static_cast<int>(seconds * 1000); nowMs += 20) {
      const double now = nowMs / 1000.0;
      device.runUntil(now, far);
      const bool joined = now >= joinsAt;
      for (; joined && next < deliveries.size() && deliveries[next] <= now + 1e-9; ++next) {
        deliverUntil(deliveries[next]);
      }
      followTogether([&](auto&& visit) {
        visit(far);
        if (joined) visit(joiner);
      });
      far.pull(chunk.data(), cycle, now);
      if (far.primed() || !farHeard.empty()) farHeard.insert(farHeard.end(), chunk.begin(), chunk.end());
      if (!joined) continue;
      joiner.pull(chunk.data(), cycle, now);
      joinerHeard.insert(joinerHeard.end(), chunk.begin(), chunk.end());
    }
    // It is first heard part way through a cycle, after silence.
    farHeard.erase(farHeard.begin(),
                   std::find_if(farHeard.begin(), farHeard.end(), [](float v) { return v != 0.0f; }));
    EXPECT_NEAR(far.target(), c.sharedAfter, 0.01);
    EXPECT_EQ(joiner.target(), far.target());
    EXPECT_NEAR(static_cast<double>(joiner.trimmedFrames()) / rate, c.trimmedSeconds, 0.03)
        << "what it brought from before the shared delay";
    // Silence put into the far side, which had sound to give all along.
    std::size_t run = 0;
    std::size_t longest = 0;
    for (float v : farHeard) {
      run = v == 0.0f ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    EXPECT_NEAR(static_cast<double>(longest) / rate, c.farHoleSeconds, 0.03);
    if (c.farHoleSeconds == 0.0) {
      const auto bad = faults(farHeard, 8);
      EXPECT_TRUE(bad.empty()) << bad.size() << " faults in the far side, the first at frame "
                               << bad.front();
    }
    // Heard together: the last frames of both sides were captured at the
    // same moment.
    const auto tail = static_cast<std::size_t>(10 * rate);
    const auto bad = faults(joinerHeard, joinerHeard.size() - tail);
    EXPECT_TRUE(bad.empty()) << bad.size() << " faults in the joiner's last 10 s, the first at frame "
                             << bad.front();
    const double apart = std::remainder((joinerHeard.back() - farHeard.back()) * period, period) / rate;
    EXPECT_NEAR(apart, 0.0, 0.005) << "the sides are apart";
  }
}

}  // namespace
}  // namespace quorbel::platform
