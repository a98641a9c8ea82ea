#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio/pulse/pulse_fifo.h"

namespace quorbel::platform {

// Makes a stream that runs on a clock of its own (a USB or Bluetooth
// headset, a monitor of another card) follow the clock the recording runs
// on, without ever cutting or padding a stretch of it: frames come in at
// whatever pace the stream's device keeps, a steerable resampler hands out
// exactly as many as each cycle asks for, and its ratio is steered so that
// the stream's delay (from when a frame came in to when a cycle hands it
// out) stays at one target. Every stream of a recording that aims at the
// same target is heard at the same moment as the others.
//
// When a frame came in is read off a line through the arrivals, not off
// each arrival: a server hands a stream's frames over in blocks and at the
// scheduler's whim, and what it reports as latency jumps by tens of
// milliseconds from one reading to the next. The line follows the earliest
// arrivals (nothing comes in before it was captured) and creeps up to later
// ones, so a slow device moves it and a late wake-up hardly does. The delay
// it gives is smooth, and the steering that holds it changes the pitch by
// no more than a device's own drift and a few hundredths of a percent.
//
// Sized once; `push` and `pull` never allocate. One thread uses it. Times
// are seconds on one monotonic clock.
class DriftFollower {
 public:
  // The pace may differ from the cycle's by at most this fraction either
  // way: beyond the 100–1000 ppm of real devices and the 5000 ppm of a bad
  // one with room to steer, and under a seventh of a semitone.
  static constexpr double maxSteer = 0.008;
  // Beyond this far over its target a stream is no longer drifting but
  // flooded (a backlog handed over at once, a source catching up after a
  // stall): what is older goes, with one cut, instead of being steered out
  // over minutes. As far under it, its device paused: the pause is heard
  // as silence.
  static constexpr double realignSeconds = 0.05;

  DriftFollower(std::size_t channels, double rate, double targetSeconds, std::size_t maxPullFrames);

  std::size_t channels() const { return fifo_.channels(); }
  // Frames as the stream delivered them (null: a hole, as silence), come
  // in at `arrived`.
  void push(const float* data, std::size_t frames, double arrived);
  // Frames pushed so far.
  std::uint64_t received() const { return received_; }

  // Fills `out` with `frames` interleaved frames (at most maxPullFrames),
  // the first of them due at `due`, for cycles that hand out `cyclePace`
  // seconds of frames a second. Until enough has come in to be on
  // target (at the start, after running dry), the output is silence and
  // the frames are kept; a stream that comes with a backlog drops what is
  // older than the target once, as it is heard (trimmedFrames).
  void pull(float* out, std::size_t frames, double due, double cyclePace = 1.0);
  // At the end of the stream: what is held goes out at the pace it had,
  // with no steering toward the target, then silence. A stream not heard
  // yet starts where it would have been heard, had the cycles that drain
  // it, the first due at `due`, been ordinary ones.
  void drain(float* out, std::size_t frames, double due);

  // The target: raised for a source that posts a second or more at once
  // (its first delivery long with nothing behind it, or long deliveries
  // as far apart as they are long), which cannot be heard sooner than its
  // blocks are long. The streams of one recording share the largest of
  // theirs, so that they stay together: a stream already heard whose
  // target rises is silent once for the difference. Never lowered, and
  // never beyond what the stream can hold.
  double target() const { return target_; }
  void raiseTarget(double seconds);
  // Never heard yet, its first delivery long, and not yet known to be a
  // source that posts in blocks or one that handed over a backlog: its
  // target may still rise. Meanwhile the others of its recording are held
  // back too, so that none is heard first only to fall silent when it does.
  bool undecided() const { return undecided_; }
  void holdBack(bool held) { heldBack_ = held; }
  // Its stream ended. A long first delivery that nothing followed was a
  // block of a source that posts in blocks, not a backlog: its target rises
  // to it, and what it holds is drained at the delay it needed.
  void ended();
  // Shown to post in blocks (its target raised for them); and told so when
  // the stream it takes over from showed it: a long first delivery is then
  // a block, heard at the target it has, not one to wait out a pause for.
  bool showedBlocks() const { return blocks_; }
  void postsInBlocks() { blocks_ = true; }
  // Heard at least once (it may have run dry since).
  bool heard() const { return heard_; }
  // Made while others of its recording are heard already (a microphone
  // made anew, a moved input's new monitor): it is heard at their delay,
  // and what it brings from before that (a backlog the server kept for it)
  // is trimmed when it is first heard, instead of its first long delivery
  // raising the delay of those heard into a hole. Only blocks that keep
  // coming at their own pace, the third of them, show a source that cannot
  // be heard sooner. A stream made with the recording is no joiner however
  // late its first delivery: a source that posts in blocks may take two
  // seconds to bring its first.
  void join();
  bool joined() const { return joined_; }
  // Frames trimmed as older than the target when the stream was heard (a
  // backlog at the start, a joiner's, or one after it ran dry), or when it
  // was drained before it was.
  std::uint64_t trimmedFrames() const { return trimmed_; }
  // Frames waiting to be heard; 0 until the stream is heard.
  std::size_t heldFrames() const { return primed_ ? fifo_.frames() : 0; }
  // Frames a drain would still hand out, heard yet or not.
  std::size_t keptFrames() const;
  // Frames a drain whose first frame is due at `due` hands out before
  // what it keeps is out: the silence a stream not heard yet still waits
  // out, then what it holds.
  std::size_t drainFrames(double due) const;

  // What the last pull measured, for tests and benchmarks.
  double delaySeconds() const { return lastDelay_; }
  double ratio() const { return ratio_; }
  bool primed() const { return primed_; }
  // Times the stream ran dry while heard, or was realigned.
  std::uint32_t underruns() const { return underruns_; }
  std::uint32_t realigns() const { return realigns_; }
  // Frames cut by realigns of a stream heard already: audio the recording
  // lost, to be told of.
  std::uint64_t realignedFrames() const { return realigned_; }

 private:
  // Frames waiting, with the resampler's place in its window.
  double waitingFrames() const;
  // How long before `due` the next frame to hand out came in.
  double delayAt(double due) const;
  // Interpolates `count` output frames from the window into `out`, popping
  // what they need from the FIFO. Returns how many it could make.
  std::size_t resample(float* out, std::size_t count);

  pa::FrameFifo fifo_;
  double rate_;
  double target_;
  double maxTarget_;
  std::uint64_t received_ = 0;
  std::size_t maxPull_;
  // The arrival line: frame `lineFrames_` came in at `lineAt_`, and every
  // other at the nominal rate from it. Unset until the first push (and
  // again after the stream ran dry: it may come back from a pause).
  bool lineSet_ = false;
  double lineAt_ = 0.0;
  std::uint64_t lineFrames_ = 0;
  std::uint64_t lineStart_ = 0;  // frames received when it was set
  // Its first seconds: the arrivals' times, each counted back to its
  // first frame, summed.
  double settleSum_ = 0.0;
  double settleCount_ = 0.0;
  // and, of the ordinary deliveries among them, a line fitted through
  // where they came in (each one's seconds since the first by its frames,
  // and how far it came in after the first): the first line's slope
  // starts from it instead of from the nominal rate.
  double fitFirst_ = 0.0;
  double fitCount_ = 0.0, fitX_ = 0.0, fitY_ = 0.0, fitXX_ = 0.0, fitXY_ = 0.0;
  bool slopeSeeded_ = false;
  // Until this many frames have come in, the pitch follows that first
  // slope at once rather than gliding to it.
  std::uint64_t fastUntil_ = 0;
  // Its slope: the device's seconds per frame, kept through pauses.
  double linePeriod_;
  // The delivery coming in now, whether it is a second or more long, and
  // the one before it if it was.
  double clumpAt_ = -1.0;
  double pieceAt_ = -1.0;  // when its last piece came in
  std::uint64_t clumpFrames_ = 0;
  bool clumpLong_ = false;
  bool undecided_ = false;
  bool blocks_ = false;
  std::size_t padFrames_ = 0;  // silence to drain before what is held
  bool heldBack_ = false;
  bool heard_ = false;
  bool joined_ = false;
  std::uint64_t trimmed_ = 0;
  double lastLongAt_ = -1.0;
  double lastLongSeconds_ = 0.0;
  // Long deliveries in a row, each as far from the one before as that was
  // long: this one's, and the one's before it.
  int longRun_ = 0;
  int lastLongRun_ = 0;
  // When arrivals began to come well after the line, if they do.
  std::optional<double> lateSince_;
  // The window: four frames of history, then the frames popped for a pull.
  std::vector<float> window_;
  double pos_ = 4.0;  // the next output frame's place in the window
  bool primed_ = false;
  double ratio_ = 1.0;
  double filtered_ = 0.0;
  double lastDelay_ = 0.0;
  std::uint32_t underruns_ = 0;
  std::uint32_t realigns_ = 0;
  std::uint64_t realigned_ = 0;
};

// The streams of one recording are heard at one delay, the largest any of
// them needs, and none is first heard while another may yet raise it. A
// stream made while others were heard already (joined) is heard at their
// delay (the side already heard keeps its place; what the joiner brings
// from before is trimmed), and raises it only once heard itself, as a
// source shown to post in blocks. `each(visit)` calls
// visit(DriftFollower&) for each stream; called before each cycle's pulls.
template <typename Each>
void followTogether(Each&& each) {
  double target = 0.0;
  bool hold = false;
  each([&](DriftFollower& f) {
    if (f.joined() && !f.heard()) return;
    target = std::max(target, f.target());
    hold = hold || f.undecided();
  });
  each([&](DriftFollower& f) {
    f.raiseTarget(target);
    f.holdBack(hold);
  });
}

}  // namespace quorbel::platform
