#pragma once

#include <functional>
#include <span>
#include <utility>

namespace quorbel::capture {

// 50 ms level windows over interleaved pairs (microphone, system): each
// finished window emits the RMS of both channels. A window carries over from
// one feed to the next.
struct LevelFrames {
  std::pair<double, double> sums{0, 0};
  int count = 0;

  void feed(std::span<const float> samples, int rate,
            const std::function<void(float first, float second)>& emit);
};

}  // namespace quorbel::capture
