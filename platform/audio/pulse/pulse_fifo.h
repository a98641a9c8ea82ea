#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace quorbel::platform::pa {

// Interleaved float frames on their way from a record stream to the next IO
// cycle. Sized once; never allocates after that. Only the server
// connection's thread touches it.
class FrameFifo {
 public:
  FrameFifo(std::size_t capacityFrames, std::size_t channels)
      : channels_(channels), storage_(capacityFrames * channels) {}

  std::size_t channels() const { return channels_; }
  std::size_t frames() const { return count_; }
  std::size_t capacity() const { return storage_.size() / channels_; }

  // Adds frames (zeros when `data` is null, for a hole in the stream); when
  // full, the oldest frames make room.
  void push(const float* data, std::size_t frames) {
    const std::size_t cap = capacity();
    if (frames > cap) {
      if (data != nullptr) data += (frames - cap) * channels_;
      frames = cap;
    }
    if (count_ + frames > cap) drop(count_ + frames - cap);
    std::size_t at = (head_ + count_) % cap;
    std::size_t left = frames;
    while (left > 0) {
      const std::size_t run = std::min(left, cap - at);
      float* to = storage_.data() + at * channels_;
      if (data != nullptr) {
        std::memcpy(to, data, run * channels_ * sizeof(float));
        data += run * channels_;
      } else {
        std::fill(to, to + run * channels_, 0.0f);
      }
      at = (at + run) % cap;
      left -= run;
    }
    count_ += frames;
  }

  // Takes up to `frames` frames into `out`; the rest of `out` becomes
  // silence. Returns how many frames were real.
  std::size_t pop(float* out, std::size_t frames) {
    const std::size_t cap = capacity();
    const std::size_t real = std::min(frames, count_);
    std::size_t left = real;
    while (left > 0) {
      const std::size_t run = std::min(left, cap - head_);
      std::memcpy(out, storage_.data() + head_ * channels_, run * channels_ * sizeof(float));
      out += run * channels_;
      head_ = (head_ + run) % cap;
      left -= run;
    }
    count_ -= real;
    std::fill(out, out + (frames - real) * channels_, 0.0f);
    return real;
  }

  void drop(std::size_t frames) {
    frames = std::min(frames, count_);
    head_ = (head_ + frames) % capacity();
    count_ -= frames;
  }

 private:
  std::size_t channels_;
  std::vector<float> storage_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace quorbel::platform::pa
