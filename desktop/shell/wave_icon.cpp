#include "desktop/shell/wave_icon.h"

#include <cmath>

namespace quorbel {

int waveFrameIndex(double elapsed) {
  if (!(elapsed > 0)) return 0;  // negative, zero and NaN
  // Counted in frames (× 20 rather than ÷ 0.05, which keeps exact halves
  // exact); a clock far off in the future must not overflow.
  const double n = std::round(elapsed * 20.0);
  if (n >= 9.0e15) return static_cast<int>(std::fmod(n, WaveFrames::framesPerLoop));
  return static_cast<int>(static_cast<std::int64_t>(n) % WaveFrames::framesPerLoop);
}

WaveIcon::WaveIcon(std::function<double()> clock, platform::MainLoop& loop,
                   std::function<void()> onTick)
    : clock_(std::move(clock)), loop_(loop), onTick_(std::move(onTick)) {}

WaveIcon::~WaveIcon() { timer_.cancel(); }

WaveImagePtr WaveIcon::image(WaveFrames::Style style, std::optional<bool> running) {
  if (running) {
    if (*running) {
      startAnimation();
    } else {
      stopAnimation();
    }
  }
  const int frame = start_ ? waveFrameIndex(clock_() - *start_) : 0;
  const IconKey key{frame, style};
  if (shownKey_ && *shownKey_ == key) return nullptr;
  shownKey_ = key;
  return frames_.image(frame, style);
}

void WaveIcon::startAnimation() {
  if (timer_.isValid()) return;
  start_ = clock_();
  const std::uint64_t generation = ++timerGeneration_;
  // A tick of a timer this icon no longer holds does nothing; the handle is
  // cancelled with the icon, so `this` is alive whenever a tick runs.
  timer_ = loop_.repeating(0.05, [this, generation] {
    if (generation != timerGeneration_ || !timer_.isValid()) return;
    if (onTick_) onTick_();
  });
}

void WaveIcon::stopAnimation() {
  timer_.cancel();
  timer_ = {};
  ++timerGeneration_;
  start_.reset();
  frames_.clear();
}

}  // namespace quorbel
