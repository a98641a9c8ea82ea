#pragma once

#include <span>

namespace quorbel {

// What the capture engine writes audio to: interleaved pairs, the user's
// microphone at even positions and the call's audio at odd ones.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Returns at once; the samples are copied.
  virtual void append(std::span<const float> interleaved, int sourceRate) = 0;
  // Writes everything appended before, then finishes the file.
  virtual void close() = 0;
  virtual double seconds() = 0;
  virtual bool failed() = 0;
};

}  // namespace quorbel
