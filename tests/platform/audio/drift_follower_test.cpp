#include "platform/audio/drift_follower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quorbel::platform {
namespace {

constexpr double rate = 48000;
constexpr double target = 0.1;
constexpr std::size_t cycle = 960;  // 20 ms
constexpr int period = 4800;        // the fed ramp's, in frames

// A device that delivers a ramp in 10 ms blocks at 48000·(1+ppm/1e6)
// frames per second, read every 20 ms; its latency upstream of us is the
// time since its last block, as a server's timing tells it.
struct Device {
  double ppm = 0;
  double produced = 0;  // frames made so far, on its own clock
  double lastBlockAt = 0;
  long long sent = 0;

  void runUntil(double now, DriftFollower& f) {
    const double rateHere = rate * (1 + ppm / 1e6);
    while ((produced + 480) / rateHere <= now) {
      float block[480];
      for (float& v : block) v = static_cast<float>(static_cast<double>(sent++ % period) / period - 0.5);
      f.push(block, 480);
      produced += 480;
      lastBlockAt = produced / rateHere;
    }
  }
};

struct Followed {
  std::vector<float> out;
  std::vector<double> delays;
};

Followed follow(double ppm, double seconds, std::size_t backlog = 0) {
  DriftFollower f(1, rate, target, 8192);
  Device d{ppm};
  std::vector<float> burst(backlog, 0.25f);
  if (backlog > 0) f.push(burst.data(), backlog);
  Followed r;
  std::vector<float> chunk(cycle);
  for (double now = 0.02; now <= seconds; now += 0.02) {
    d.runUntil(now, f);
    f.pull(chunk.data(), cycle, now - d.lastBlockAt);
    r.out.insert(r.out.end(), chunk.begin(), chunk.end());
    r.delays.push_back(f.delaySeconds());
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
    if (i - lastWrap <= 3 || wrapAt(i + 1) || wrapAt(i + 2) || wrapAt(i + 3)) continue;
    if (std::abs(x[i] - x[i - 1] - step) > 20 * step) at.push_back(i);
  }
  return at;
}

class DriftFollowerTable : public ::testing::TestWithParam<double> {};

TEST_P(DriftFollowerTable, FollowsTheDeviceWithoutCuttingOrPaddingAndHoldsItsDelay) {
  const double ppm = GetParam();
  const Followed r = follow(ppm, 120);
  // Silent until on target, then heard without a fault to the end.
  std::size_t first = 0;
  while (first < r.out.size() && r.out[first] == 0.0f) ++first;
  ASSERT_LT(first, static_cast<std::size_t>(0.3 * rate));
  const auto bad = faults(r.out, first + 8);
  EXPECT_TRUE(bad.empty()) << bad.size() << " faults, the first at frame " << bad.front();
  // Once followed (10 s), the delay stays on target.
  for (std::size_t i = 500; i < r.delays.size(); ++i) {
    ASSERT_NEAR(r.delays[i], target, 0.012) << "cycle " << i << " at " << ppm << " ppm";
  }
}

INSTANTIATE_TEST_SUITE_P(Ppm, DriftFollowerTable, ::testing::Values(-5000, -500, 0, 500, 5000));

TEST(DriftFollower, AStartWithABacklogIsHeardOnTargetNotLateByTheBacklog) {
  // 0.4 s handed over at once before the first cycle.
  const Followed r = follow(0, 10, 19200);
  EXPECT_NEAR(r.delays[5], target, 0.03);
  for (std::size_t i = 50; i < r.delays.size(); ++i) ASSERT_NEAR(r.delays[i], target, 0.012);
  EXPECT_TRUE(faults(r.out, static_cast<std::size_t>(0.5 * rate)).empty());
}

TEST(DriftFollower, ADeviceThatStopsIsSilenceAndComesBackOnTarget) {
  DriftFollower f(2, rate, target, 8192);
  std::vector<float> in(2 * 480, 0.5f);
  std::vector<float> out(2 * cycle);
  for (int i = 0; i < 100; ++i) {
    f.push(in.data(), 480);
    f.push(in.data(), 480);
    f.pull(out.data(), cycle, 0.01);
  }
  EXPECT_TRUE(f.primed());
  for (int i = 0; i < 10; ++i) f.pull(out.data(), cycle, 0.01);
  EXPECT_FALSE(f.primed());
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(f.underruns(), 1u);
  for (int i = 0; i < 20; ++i) {
    f.push(in.data(), 480);
    f.push(in.data(), 480);
    f.pull(out.data(), cycle, 0.01);
  }
  EXPECT_TRUE(f.primed());
  EXPECT_NEAR(f.delaySeconds(), target, 0.025);
  EXPECT_FLOAT_EQ(out[2 * cycle - 1], 0.5f);
}

}  // namespace
}  // namespace quorbel::platform
