#include "platform/audio/pace_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace quorbel::platform {
namespace {

// A device running `ppm` off the monotonic clock, read every 20 ms for
// `seconds`. Each reading is off by up to `jitterMs` at random and by the
// step of a server that reports the time in blocks of `blockMs`; over the
// first 10 s its reported time also wanders by `wanderMs` as the stream's
// latency settles.
struct Readings {
  double ppm;
  double jitterMs = 0;
  double blockMs = 0;
  double wanderMs = 0;
};

double fitted(const Readings& r, double seconds) {
  PaceFit fit;
  std::mt19937 random(11);
  std::uniform_real_distribution<double> jitter(-r.jitterMs / 1000, r.jitterMs / 1000);
  for (double t = 0; t <= seconds; t += 0.02) {
    double device = t * (1 + r.ppm / 1e6);
    if (r.blockMs > 0) device = std::floor(device / (r.blockMs / 1000)) * (r.blockMs / 1000);
    device += jitter(random) + std::min(t, 10.0) / 10.0 * r.wanderMs / 1000;
    fit.add(1000.0 + t, 500.0 + device);
  }
  return (fit.pace() - 1) * 1e6;
}

// A fit errs toward the system's clock, never beyond the device's pace,
// once it has read for half a minute, and by less the longer it reads: by
// a minute, a few hundred ppm, whatever the readings went through.
TEST(PaceFit, FindsASteadyPaceThroughJitterStepsAndASettlingLatency) {
  const Readings cases[] = {
      {0},        {-5000},          {3000, 2},         {5000, 1, 21},
      {0, 1, 0, 15}, {-5000, 1, 0, 15}, {5000, 2, 21, 15},
  };
  for (const Readings& r : cases) {
    SCOPED_TRACE(::testing::Message() << r.ppm << " ppm, jitter " << r.jitterMs << " ms, blocks "
                                      << r.blockMs << " ms, settling by " << r.wanderMs << " ms");
    for (double seconds : {30.0, 45.0, 60.0}) {
      const double fit = fitted(r, seconds);
      EXPECT_LE(std::abs(fit), std::abs(r.ppm) + 50) << seconds << " s";
      if (r.ppm != 0) {
        EXPECT_GT(fit * r.ppm, 0) << seconds << " s";
      }
    }
    EXPECT_NEAR(fitted(r, 60), r.ppm, 300);
  }
}

TEST(PaceFit, AYoungOrEmptyFitBelievesNoPace) {
  EXPECT_EQ(PaceFit().pace(), 1.0);
  // A second of readings of a device far off says too little yet.
  EXPECT_EQ(fitted({5000, 2}, 1.0), 0.0);
  // A fit that was reset forgets what it had learnt.
  PaceFit fit;
  for (double t = 0; t <= 30; t += 0.02) fit.add(t, t * 1.005);
  EXPECT_GT(fit.pace(), 1.004);
  fit.reset();
  EXPECT_EQ(fit.pace(), 1.0);
}

}  // namespace
}  // namespace quorbel::platform
