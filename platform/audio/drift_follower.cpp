#include "platform/audio/drift_follower.h"

#include <algorithm>
#include <cmath>

namespace quorbel::platform {

namespace {

constexpr std::size_t history = 4;
// The delay is measured every cycle but jitters with the stream's
// deliveries; it steers through a low-pass of this time constant.
constexpr double smoothingSeconds = 1.0;
// A critically damped loop of about 0.3 rad/s: a 5000 ppm device is
// followed within some 10 ms, the ratio moves by a few ppm per cycle.
constexpr double gainP = 0.6;
constexpr double gainI = 0.09;
// A delivery this long is a source that posts in blocks (a timer-driven
// one), not a late one or a backlog at the start (a pipe's, a monitor's,
// both well under a second): it is heard as late as its blocks are long.
constexpr double burstSeconds = 1.0;
// A stream that comes back within this of its target starts as it is.
constexpr double primeSlackSeconds = 0.005;

}  // namespace

DriftFollower::DriftFollower(std::size_t channels, double rate, double targetSeconds,
                             std::size_t maxPullFrames, double upstreamCredit)
    : fifo_(static_cast<std::size_t>(rate * 4), channels),
      rate_(rate),
      target_(targetSeconds),
      credit_(upstreamCredit),
      maxPull_(maxPullFrames),
      window_((history + static_cast<std::size_t>(std::ceil(static_cast<double>(maxPullFrames) * (1 + maxSteer))) + 4) *
                  channels,
              0.0f) {}


void DriftFollower::restart() {
  primed_ = false;
  filtered_ = 0.0;
}

std::size_t DriftFollower::resample(float* out, std::size_t count) {
  const std::size_t ch = fifo_.channels();
  const std::size_t avail = fifo_.frames();
  // Output j sits at pos_ + j * ratio_ and reads window frames k-1..k+2
  // (k its whole part); the window holds `history` frames and what is
  // popped, so k may reach avail + 1.
  std::size_t made = 0;
  while (made < count &&
         std::floor(pos_ + static_cast<double>(made) * ratio_) <= static_cast<double>(avail + 1)) {
    ++made;
  }
  if (made == 0) return 0;
  const double last = pos_ + static_cast<double>(made - 1) * ratio_;
  const auto lastWhole = static_cast<std::size_t>(std::floor(last));
  const std::size_t popped = lastWhole > 1 ? std::min(lastWhole - 1, avail) : 0;
  fifo_.pop(window_.data() + history * ch, popped);
  const float* w = window_.data();
  for (std::size_t j = 0; j < made; ++j) {
    const double x = pos_ + static_cast<double>(j) * ratio_;
    const auto k = static_cast<std::size_t>(x);
    const auto t = static_cast<float>(x - static_cast<double>(k));
    for (std::size_t c = 0; c < ch; ++c) {
      const float xm1 = w[(k - 1) * ch + c];
      const float x0 = w[k * ch + c];
      const float x1 = w[(k + 1) * ch + c];
      const float x2 = w[(k + 2) * ch + c];
      out[j * ch + c] =
          x0 + 0.5f * t *
                   (x1 - xm1 +
                    t * (2.0f * xm1 - 5.0f * x0 + 4.0f * x1 - x2 + t * (3.0f * (x0 - x1) + x2 - xm1)));
    }
  }
  // The newest `history` frames stay for the next pull.
  std::copy(window_.begin() + static_cast<std::ptrdiff_t>(popped * ch),
            window_.begin() + static_cast<std::ptrdiff_t>((popped + history) * ch), window_.begin());
  pos_ = pos_ + static_cast<double>(made) * ratio_ - static_cast<double>(popped);
  return made;
}

void DriftFollower::pull(float* out, std::size_t frames, double upstreamSeconds) {
  const std::size_t ch = fifo_.channels();
  frames = std::min(frames, maxPull_);
  // What came in since the last pull, before the stream is heard: a block
  // of a second or more is a source that posts in blocks, and it cannot be
  // heard sooner than its blocks are long. (Once heard, a late heap is a
  // machine that stalled, not the source.)
  const double arrived = static_cast<double>(received_ - receivedAtPull_) / rate_;
  receivedAtPull_ = received_;
  if (!primed_ && arrived >= burstSeconds && arrived > target_) {
    target_ = arrived;
  }
  upstreamSeconds = std::min(upstreamSeconds, credit_);
  const double dt = static_cast<double>(frames) / rate_;
  auto delay = [&] {
    const double waiting = static_cast<double>(fifo_.frames()) + (static_cast<double>(history) - pos_);
    return std::max(0.0, upstreamSeconds) + waiting / rate_;
  };
  // Enough for this pull at the fastest pace.
  const auto needed = static_cast<std::size_t>(static_cast<double>(frames) * (1 + maxSteer)) + history;
  const auto cushion = std::max(
      needed, static_cast<std::size_t>(std::max(0.0, target_ - credit_) * rate_));
  auto dropOver = [&](double seconds) {
    const auto excess = static_cast<std::size_t>(seconds * rate_);
    if (fifo_.frames() > needed) fifo_.drop(std::min(excess, fifo_.frames() - needed));
  };
  double d = delay();
  lastDelay_ = d;
  if (!primed_) {
    if (d + 1e-9 < target_ || fifo_.frames() < cushion) {
      std::fill(out, out + frames * ch, 0.0f);
      return;
    }
    if (d > target_ + primeSlackSeconds && fifo_.frames() > cushion) {
      fifo_.drop(std::min(static_cast<std::size_t>((d - target_) * rate_), fifo_.frames() - cushion));
      d = delay();
    }
    primed_ = true;
    filtered_ = d - target_;
  } else if (d - target_ > realignSeconds) {
    dropOver(d - target_);
    ++realigns_;
    d = delay();
    filtered_ = d - target_;
  }
  const double error = d - target_;
  filtered_ += (error - filtered_) * dt / (smoothingSeconds + dt);
  integral_ = std::clamp(integral_ + gainI * filtered_ * dt, -maxSteer, maxSteer);
  ratio_ = 1.0 + std::clamp(gainP * filtered_ + integral_, -maxSteer, maxSteer);
  const std::size_t made = resample(out, frames);
  if (made < frames) {
    std::fill(out + made * ch, out + frames * ch, 0.0f);
    ++underruns_;
    restart();
  }
}

void DriftFollower::drain(float* out, std::size_t frames) {
  const std::size_t ch = fifo_.channels();
  frames = std::min(frames, maxPull_);
  const std::size_t made = primed_ ? resample(out, frames) : 0;
  std::fill(out + made * ch, out + frames * ch, 0.0f);
}

}  // namespace quorbel::platform
