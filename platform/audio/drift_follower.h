#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/audio/pulse/pulse_fifo.h"

namespace quorbel::platform {

// Makes a stream that runs on a clock of its own (a USB or Bluetooth
// headset, a monitor of another card) follow the clock the recording runs
// on, without ever cutting or padding a stretch of it: frames come in at
// whatever pace the stream's device keeps, a steerable resampler hands out
// exactly as many as each cycle asks for, and its ratio is steered so that
// the stream's delay (from when a frame was captured to when a cycle hands
// it out, the server's part of it measured by the stream's own timing plus
// what waits here) stays at one target. Every stream of a recording that
// aims at the same target is heard at the same moment as the others.
//
// Sized once; `push` and `pull` never allocate. One thread uses it.
class DriftFollower {
 public:
  // The pace may differ from the cycle's by at most this fraction either
  // way: well beyond the 100–1000 ppm of real devices and the 5000 ppm of a
  // bad one, yet under a third of a semitone.
  static constexpr double maxSteer = 0.015;
  // Beyond this far off its target a stream is no longer drifting but
  // stalled or flooded (a backlog handed over at once): it starts again
  // on target, with one cut, instead of taking minutes to steer back.
  static constexpr double realignSeconds = 0.25;

  // A stream is heard once on target and holding at least `target` less
  // `upstreamCredit` itself: a cushion of its own whatever its latency says.
  DriftFollower(std::size_t channels, double rate, double targetSeconds,
                std::size_t maxPullFrames, double upstreamCredit = 0.1);

  std::size_t channels() const { return fifo_.channels(); }
  // Frames as the stream delivered them (null: a hole, as silence).
  void push(const float* data, std::size_t frames) {
    fifo_.push(data, frames);
    received_ += frames;
  }
  // Frames pushed so far.
  std::uint64_t received() const { return received_; }

  // Fills `out` with `frames` interleaved frames (at most maxPullFrames).
  // `upstreamSeconds` is how long ago the newest frame pushed so far was
  // captured (the stream's latency from the server; 0 when unknown),
  // believed up to `upstreamCredit`: a source may report latency it does
  // not have. Until
  // enough has come in to be on target (at the start, after running dry),
  // the output is silence and the frames are kept; a start with a backlog
  // drops what is older than the target once, before anything is heard.
  void pull(float* out, std::size_t frames, double upstreamSeconds);
  // At the end of the stream: what is held goes out at the pace it had,
  // with no steering toward the target, then silence.
  void drain(float* out, std::size_t frames);

  // The target: raised for a source that posts a second or more at
  // once (a timer-driven one), which cannot be heard sooner than its blocks
  // are long. Other streams keep theirs: such a source is heard that late.
  double target() const { return target_; }
  // Frames waiting to be heard; 0 until the stream is heard.
  std::size_t heldFrames() const { return primed_ ? fifo_.frames() : 0; }

  // What the last pull measured, for tests and benchmarks.
  double delaySeconds() const { return lastDelay_; }
  double ratio() const { return ratio_; }
  bool primed() const { return primed_; }
  // Times the stream ran dry while heard, or was realigned.
  std::uint32_t underruns() const { return underruns_; }
  std::uint32_t realigns() const { return realigns_; }

 private:
  void restart();
  // Interpolates `count` output frames from the window into `out`, popping
  // what they need from the FIFO. Returns how many it could make.
  std::size_t resample(float* out, std::size_t count);

  pa::FrameFifo fifo_;
  double rate_;
  double target_;
  double credit_;
  std::uint64_t received_ = 0;
  std::uint64_t receivedAtPull_ = 0;
  std::size_t maxPull_;
  // The window: four frames of history, then the frames popped for a pull.
  std::vector<float> window_;
  double pos_ = 4.0;  // the next output frame's place in the window
  bool primed_ = false;
  double ratio_ = 1.0;
  double integral_ = 0.0;
  double filtered_ = 0.0;
  double lastDelay_ = 0.0;
  std::uint32_t underruns_ = 0;
  std::uint32_t realigns_ = 0;
};

}  // namespace quorbel::platform
