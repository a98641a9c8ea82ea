#include <gtest/gtest.h>

#include <cmath>

#include "capture_core/sample_rate_probe.h"

namespace quorbel::capture {
namespace {

// Feeds readings of `frames` every `interval` seconds from `start`; returns
// the index of the first reading that gave a rate, and that rate.
std::pair<int, std::optional<int>> feedUntilRate(SampleRateProbe& probe, int frames,
                                                 double interval, double start, int readings) {
  for (int k = 0; k < readings; ++k) {
    if (auto rate = probe.observe(frames, start + k * interval)) return {k, rate};
  }
  return {-1, std::nullopt};
}

TEST(SampleRateProbe, ConfirmsOnTheSecondEqualMeasurement) {
  SampleRateProbe probe(0.2, 2);
  // The first measurement needs 3 readings spanning 0.2 s (reading 7 at
  // 0.21 s); the second equal one, at reading 8, confirms 48000.
  const auto [index, rate] = feedUntilRate(probe, 1440, 0.030, 10.0, 50);
  EXPECT_EQ(index, 8);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(probe.observe(1440, 10.0 + 9 * 0.030), 48000) << "a confirmed rate keeps answering";
  EXPECT_LE(probe.samples().size(), 15u) << "about 0.4 s of readings are kept";
}

TEST(SampleRateProbe, OneConfirmationIsEnoughWhenAskedFor) {
  SampleRateProbe probe(0.2, 0);  // raised to 1
  EXPECT_EQ(probe.confirmations(), 1);
  EXPECT_EQ(feedUntilRate(probe, 1440, 0.030, 0.0, 50).first, 7);
}

TEST(SampleRateProbe, PausesEmptyItAndRememberTheGap) {
  struct Case {
    double gap;
    double lastInterval;
  };
  for (const auto& c : {Case{1.5, 1.5}, Case{8.0, 5.0}}) {
    SampleRateProbe probe(0.2, 2);
    feedUntilRate(probe, 1440, 0.030, 0.0, 5);
    EXPECT_FALSE(probe.observe(1440, 0.12 + c.gap));
    EXPECT_TRUE(probe.samples().empty()) << c.gap;
    EXPECT_DOUBLE_EQ(probe.lastInterval(), c.lastInterval) << c.gap;
  }
  SampleRateProbe back(0.2, 2);
  feedUntilRate(back, 1440, 0.030, 5.0, 5);
  EXPECT_FALSE(back.observe(1440, 4.0));
  EXPECT_TRUE(back.samples().empty()) << "time going back starts over";
}

TEST(SampleRateProbe, BadInputOnlyMovesTheTime) {
  SampleRateProbe probe(0.2, 2);
  EXPECT_FALSE(probe.observe(0, 1.0));
  EXPECT_TRUE(probe.samples().empty());
  EXPECT_FALSE(probe.observe(1440, 1.03));
  EXPECT_EQ(probe.samples().size(), 1u);
  EXPECT_NEAR(probe.lastInterval(), 0.03, 1e-9) << "the zero-frame call set the time";
  EXPECT_FALSE(probe.observe(1440, NAN));
  EXPECT_FALSE(probe.observe(1440, 1.06));
  EXPECT_EQ(probe.samples().size(), 2u) << "a non-finite time does not count as a gap";
}

TEST(SampleRateProbe, SnapsWithinTwoPercent) {
  struct Case {
    int perSecond;
    std::optional<int> expected;
  };
  for (const auto& c : {Case{47100, 48000}, Case{46900, std::nullopt}, Case{44100, 44100}}) {
    SampleRateProbe probe(0.2, 2);
    const int frames = static_cast<int>(std::lround(c.perSecond * 0.03));
    EXPECT_EQ(feedUntilRate(probe, frames, 0.030, 0.0, 40).second, c.expected) << c.perSecond;
  }
}

TEST(SampleRateProbe, AJumpOfTheConfirmedRateStartsOverFromTheLastReading) {
  SampleRateProbe probe(0.2, 2);
  feedUntilRate(probe, 1440, 0.030, 0.0, 10);
  ASSERT_EQ(probe.confirmed(), 48000);
  double t = 0.27;
  std::optional<int> rate;
  int resets = 0;
  for (int k = 0; k < 60 && !rate; ++k) {
    t += 0.030;
    rate = probe.observe(1323, t);  // 44100 Hz
    if (probe.samples().size() == 1) ++resets;
  }
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(rate, 44100);
}

TEST(SampleRateProbe, NearestStandardRateAndMismatch) {
  EXPECT_EQ(nearestStandardRate(11500, 0.05), 12000);
  EXPECT_EQ(nearestStandardRate(11025, 0), 11025);
  EXPECT_EQ(nearestStandardRate(0, 0.5), std::nullopt);
  EXPECT_EQ(nearestStandardRate(-48000, 0.5), std::nullopt);
  EXPECT_EQ(nearestStandardRate(INFINITY, 0.5), std::nullopt);
  EXPECT_EQ(nearestStandardRate(NAN, 0.5), std::nullopt);
  EXPECT_TRUE(rateLooksWrong(48000, 44100));
  EXPECT_FALSE(rateLooksWrong(48000, 47000));
  EXPECT_FALSE(rateLooksWrong(0, 44100));
  EXPECT_FALSE(rateLooksWrong(48000, 0));
}

TEST(SampleRateProbe, ResetForgetsEverything) {
  SampleRateProbe probe(0.2, 2);
  feedUntilRate(probe, 1440, 0.030, 0.0, 10);
  probe.reset();
  EXPECT_TRUE(probe.samples().empty());
  EXPECT_EQ(probe.confirmed(), 0);
  EXPECT_EQ(probe.candidate(), 0);
  EXPECT_DOUBLE_EQ(probe.lastInterval(), 0.01);
  EXPECT_FALSE(probe.observe(1440, 100.0)) << "no gap is measured after a reset";
  EXPECT_EQ(probe.samples().size(), 1u);
}

}  // namespace
}  // namespace quorbel::capture
