#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "desktop/shell/wave_frames.h"
#include "platform/runloop/scheduler.h"

namespace quorbel {

// The picture last handed to the status item.
struct IconKey {
  int frame = 0;
  WaveFrames::Style style;
  bool operator==(const IconKey&) const = default;
};

// Frame n of the animation for `elapsed` seconds since it started: 20 frames
// a second, halves rounded away from zero, negative time counted as frame 0,
// looping every 44 frames.
int waveFrameIndex(double elapsed);

// The animation clock of the tray icon: decides when a new picture is due.
// A still icon holds no timer; a running one ticks every 0.05 s on the main
// loop. Destroying the icon cancels its timer.
class WaveIcon {
 public:
  WaveIcon(std::function<double()> clock, platform::MainLoop& loop, std::function<void()> onTick);
  ~WaveIcon();
  WaveIcon(const WaveIcon&) = delete;
  WaveIcon& operator=(const WaveIcon&) = delete;

  // The picture for this moment, or null when the one on screen is still
  // right. running true starts the animation, false stops it, none keeps it.
  WaveImagePtr image(WaveFrames::Style style, std::optional<bool> running);

  bool animating() const { return timer_.isValid(); }
  std::optional<IconKey> shownKey() const { return shownKey_; }
  const WaveFrames& frames() const { return frames_; }

 private:
  void startAnimation();
  void stopAnimation();

  WaveFrames frames_;
  std::function<double()> clock_;
  platform::MainLoop& loop_;
  std::function<void()> onTick_;
  platform::TimerHandle timer_;
  std::uint64_t timerGeneration_ = 0;
  std::optional<double> start_;
  std::optional<IconKey> shownKey_;
};

}  // namespace quorbel
