#include "capture_core/level_frames.h"

#include <algorithm>
#include <cmath>

namespace quorbel::capture {

void LevelFrames::feed(std::span<const float> samples, int rate,
                       const std::function<void(float, float)>& emit) {
  const int window = std::max(1, rate / 20);
  if (samples.size() < 2) return;
  for (std::size_t k = 0; k + 1 < samples.size(); k += 2) {
    ++count;
    const double a = samples[k];
    const double b = samples[k + 1];
    sums.first += a * a;
    sums.second += b * b;
    if (count >= window) {
      emit(static_cast<float>(std::sqrt(sums.first / count)),
           static_cast<float>(std::sqrt(sums.second / count)));
      sums = {0, 0};
      count = 0;
    }
  }
}

}  // namespace quorbel::capture
