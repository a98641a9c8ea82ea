#include "timeline.h"

#include <algorithm>
#include <cmath>

namespace quorbel::core {

namespace {

// Whether `position` lies within the look-ahead window from `base`, written
// so that no sum can wrap around.
bool withinLookAhead(uint64_t base, uint64_t position) {
  return position <= base || position - base <= Timeline::kLookAhead;
}

}  // namespace

void Timeline::growTo(uint64_t frames) {
  if (frames > bufferedFrames()) frames_.resize(frames * 2, 0.0f);
}

void Timeline::put(unsigned channel, uint64_t start, std::span<const float> samples) {
  if (channel > 1 || !withinLookAhead(base_, start)) return;
  const uint64_t pos = std::max(start, base_);
  const uint64_t count = samples.size();
  growTo(pos - base_ + count);
  float* out = frames_.data() + (pos - base_) * 2 + channel;
  float chunkPeak = 0.0f;
  for (float sample : samples) {
    *out = sample;
    out += 2;
    chunkPeak = std::max(chunkPeak, std::fabs(sample));
  }
  peaks_[channel] = std::max(peaks_[channel], chunkPeak);
  ends_[channel] = std::max(ends_[channel], pos + count);
}

void Timeline::markSilence(unsigned channel, uint64_t upto) {
  if (channel > 1 || !withinLookAhead(base_, upto)) return;
  if (upto <= ends_[channel]) return;
  growTo(upto - base_);
  ends_[channel] = upto;
}

std::vector<float> Timeline::takeReady() {
  const uint64_t ready = std::min(ends_[0], ends_[1]);
  if (ready <= base_) return {};
  const auto count = static_cast<std::ptrdiff_t>((ready - base_) * 2);
  std::vector<float> out(frames_.begin(), frames_.begin() + count);
  frames_.erase(frames_.begin(), frames_.begin() + count);
  base_ = ready;
  return out;
}

}  // namespace quorbel::core
