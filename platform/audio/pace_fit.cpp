#include "platform/audio/pace_fit.h"

#include <algorithm>
#include <cmath>

namespace quorbel::platform {

namespace {

// A slope is believed beyond this many standard errors of it, and beyond
// what a drift of this many seconds in the readings over the fit's span
// would make of it: a stream's reported time wanders by some milliseconds
// over its first half minute, while its latency settles.
constexpr double doubtErrors = 3.0;
constexpr double wanderSeconds = 0.01;
// and only from this many seconds of readings.
constexpr double leastSpanSeconds = 2.0;

}  // namespace

void PaceFit::add(double monotonic, double device) {
  if (!any_) {
    any_ = true;
    t0_ = last_ = monotonic;
    d0_ = device;
  }
  const double age = std::max(0.0, monotonic - last_);
  last_ = std::max(last_, monotonic);
  const double keep = std::exp(-age / memory_);
  w_ *= keep;
  t_ *= keep;
  y_ *= keep;
  tt_ *= keep;
  ty_ *= keep;
  yy_ *= keep;
  const double t = monotonic - t0_;
  const double y = (device - d0_) - t;
  w_ += 1;
  t_ += t;
  y_ += y;
  tt_ += t * t;
  ty_ += t * y;
  yy_ += y * y;
}

double PaceFit::span() const {
  if (w_ <= 0) return 0.0;
  const double spread = tt_ / w_ - (t_ / w_) * (t_ / w_);
  // A uniform spread of readings over S seconds has a variance of S²/12.
  return std::sqrt(std::max(0.0, spread) * 12.0);
}

double PaceFit::pace() const {
  if (w_ < 3 || span() < leastSpanSeconds) return 1.0;
  const double stt = tt_ - t_ * t_ / w_;
  const double sty = ty_ - t_ * y_ / w_;
  const double syy = yy_ - y_ * y_ / w_;
  if (stt <= 0) return 1.0;
  const double slope = sty / stt;
  const double residual = std::max(0.0, syy - slope * sty) / (w_ - 2);
  const double error = std::sqrt(residual / stt);
  const double doubt = doubtErrors * error + wanderSeconds / span();
  return 1.0 + std::copysign(std::max(0.0, std::abs(slope) - doubt), slope);
}

}  // namespace quorbel::platform
