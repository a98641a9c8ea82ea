#include "capture_core/sample_rate_probe.h"

#include <algorithm>
#include <cmath>

namespace quorbel::capture {

std::optional<int> nearestStandardRate(double rate, double tolerance) {
  if (!(rate > 0) || !std::isfinite(rate)) return std::nullopt;
  int best = 0;
  double bestDistance = 0;
  for (int r : standardSampleRates) {
    const double distance = std::abs(rate - r) / r;
    if (best == 0 || distance < bestDistance) {
      best = r;
      bestDistance = distance;
    }
  }
  if (bestDistance <= tolerance) return best;
  return std::nullopt;
}

bool rateLooksWrong(int declared, int measured) {
  if (declared < 1 || measured < 1) return false;
  return std::abs(static_cast<double>(measured) / declared - 1.0) > rateMismatchThreshold;
}

SampleRateProbe::SampleRateProbe(double minWindow, int confirmations)
    : minWindow_(minWindow), confirmations_(std::max(1, confirmations)) {
  samples_.reserve(capacity + 1);
}

void SampleRateProbe::reset() {
  samples_.clear();
  lastAt_.reset();
  lastInterval_ = 0.01;
  candidate_ = 0;
  streak_ = 0;
  confirmed_ = 0;
}

double SampleRateProbe::meanInterval() const {
  return (samples_.back().at - samples_.front().at) / static_cast<double>(samples_.size() - 1);
}

double SampleRateProbe::threeIntervals() const {
  const double mean = meanInterval();
  return mean <= 0.0001 ? 0.0003 : 3 * mean;
}

std::optional<int> SampleRateProbe::observe(int frames, double now) {
  if (frames < 1 || !std::isfinite(now)) return skip(now);
  // A time that was not finite cannot measure a gap.
  if (lastAt_ && std::isfinite(*lastAt_)) {
    const double gap = now - *lastAt_;
    double limit = 0;
    if (samples_.size() >= 2) {
      const double mean = meanInterval();
      limit = mean <= 0.0001 ? 1.0 : std::max(3 * mean, 1.0);
    } else {
      limit = std::max(3 * lastInterval_, 1.0);
    }
    if (gap < 0 || gap > limit) {
      // The device paused or time went back: start over.
      lastInterval_ = std::max(lastInterval_, std::min(gap, 5.0));
      samples_.clear();
      candidate_ = streak_ = confirmed_ = 0;
      return skip(now);
    }
    lastInterval_ = gap;
  }
  samples_.push_back({frames, now});
  trim(now);
  if (samples_.size() < 3) return skip(now);

  const double span = now - samples_.front().at;
  if (span < std::max(minWindow_, threeIntervals())) return skip(now);
  double counted = 0;
  for (std::size_t i = 1; i < samples_.size(); ++i) counted += samples_[i].frames;
  const double measured = counted / span;

  const auto snapped = nearestStandardRate(measured, 0.02);
  if (!snapped) {
    streak_ = 0;
    return skip(now);
  }
  if (confirmed_ >= 1 && *snapped >= 1 &&
      std::abs(static_cast<double>(*snapped) / confirmed_ - 1.0) > rateMismatchThreshold) {
    // The device changed its rate: measure again from the last reading.
    samples_.erase(samples_.begin(), samples_.end() - 1);
    candidate_ = streak_ = confirmed_ = 0;
    return skip(now);
  }
  if (*snapped == candidate_) {
    ++streak_;
    if (streak_ < confirmations_) return skip(now);
  } else {
    candidate_ = *snapped;
    streak_ = 1;
    if (confirmations_ > 1) return skip(now);
  }
  confirmed_ = *snapped;
  lastAt_ = now;
  return *snapped;
}

void SampleRateProbe::trim(double now) {
  if (!samples_.empty()) {
    const double w = samples_.size() >= 2 ? std::max(minWindow_, threeIntervals())
                                          : std::max(minWindow_, 3 * lastInterval_);
    const double maxAge = 2 * w;
    std::size_t drop = 0;
    while (samples_.size() - drop >= 4 && now - samples_[drop].at > maxAge) ++drop;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (samples_.size() > capacity) {
    samples_.erase(samples_.begin(),
                   samples_.begin() + static_cast<std::ptrdiff_t>(samples_.size() - capacity));
  }
}

}  // namespace quorbel::capture
