#pragma once

// Lines up two channels of audio chunks by frame position and hands out the
// frames that both channels have covered, interleaved.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quorbel::core {

class Timeline {
 public:
  // How far beyond the first buffered frame a call may reach: 600 s at
  // 48 kHz. Anything further is refused, so a bad position cannot make the
  // buffer grow without bound.
  static constexpr uint64_t kLookAhead = 28'800'000;

  // Writes samples into one channel from `start` on. A chunk starting before
  // the buffer's first frame is written from that frame on (shifted, not
  // clipped). Refused when the channel is not 0 or 1 or `start` lies more
  // than kLookAhead beyond the first buffered frame.
  void put(unsigned channel, uint64_t start, std::span<const float> samples);

  // The channel counts as silent (zero) up to `upto`. Refused beyond the
  // look-ahead limit, like put.
  void markSilence(unsigned channel, uint64_t upto);

  // The frames both channels have covered, as channel 0, channel 1 pairs;
  // they leave the buffer.
  std::vector<float> takeReady();

  uint64_t base() const { return base_; }
  uint64_t end(unsigned channel) const { return channel < 2 ? ends_[channel] : 0; }
  float peak(unsigned channel) const { return channel < 2 ? peaks_[channel] : 0.0f; }
  uint64_t bufferedFrames() const { return frames_.size() / 2; }

 private:
  void growTo(uint64_t frames);

  std::vector<float> frames_;  // interleaved pairs from base_ on
  uint64_t base_ = 0;
  std::array<uint64_t, 2> ends_{};
  std::array<float, 2> peaks_{};
};

}  // namespace quorbel::core
