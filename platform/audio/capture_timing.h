#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_types.h"
#include "platform/audio/drift_follower.h"
#include "platform/audio/pace_fit.h"

namespace quorbel::platform {

// The timing of a capture made of record streams a server hands over in
// deliveries of its own choosing: which frames each cycle of the recording
// holds, and when. It knows no server: it is told what happens (a stream
// was made, delivered frames at a time, ended; the output's clock showed a
// time; a cycle is due; the capture stops) and hands out the cycles.
//
// The output device is the recording's clock: cycles are timed on the
// monotonic clock at the pace its clock shows, and every stream follows
// that pace through its DriftFollower, so a device that runs fast or slow
// is neither cut nor padded, and all streams are heard the same time after
// they came in. A stream that ends (its input went or moved, its source was
// made anew) is heard to its end where it would have been heard; what the
// streams hold at the stop goes out in the last cycles.
//
// Buffers: one mono buffer per microphone, then, with a tap, one stereo
// buffer that mixes every tapped stream. Times are nanoseconds on the
// monotonic clock. One thread uses it; a cycle never allocates.
class CaptureTiming {
 public:
  static constexpr std::uint32_t maxFrames = 8192;
  // Every stream is handed out this long after its frames came in: enough
  // for deliveries that come late or in bursts to be there on time.
  static constexpr double delaySeconds = 0.25;
  // The cycles' pace stays this close to one: every stream steers toward
  // it, and none can steer further than DriftFollower::maxSteer, with room
  // left for a device of its own that drifts the other way.
  static constexpr double maxPaceOff = DriftFollower::maxSteer - 0.003;

  using FeedID = std::uint64_t;
  using Emit = std::function<void(const AudioTimeStamp& now, const AudioBufferList& input,
                                  const AudioTimeStamp& inputTime)>;
  using Log = std::function<void(const std::string&)>;

  // Cycles start at `startNanos` (after what a capture before this one
  // placed, for a rebuild), streams heard `delay` after they came in (the
  // delay the capture before had reached, so nothing it placed is cut).
  CaptureTiming(double rate, std::size_t mics, bool hasTap, std::uint64_t startNanos,
                double delay = delaySeconds, Log log = {});

  // It carries on a recording whose capture went with its server: the
  // streams are heard as each comes, none held back for another that may
  // post in blocks, since every moment one waits is a hole in a file that
  // already has sound.
  void continuing() { waitAtStart_ = false; }

  double rate() const { return rate_; }
  std::size_t buffers() const { return buffers_.size(); }
  std::size_t channelsOf(std::size_t buffer) const { return buffer < mics_ ? 1 : 2; }

  // ---- the streams ----
  // A stream was made for `buffer` (a microphone's index; mics for the tap)
  // carrying the sound `sound` names (a tapped input's, a microphone's):
  // one made for the same sound takes over where the one before ends.
  FeedID made(std::size_t buffer, std::uint64_t sound);
  // It delivered `frames` frames (null: a hole, as silence) at `arrived`.
  void delivered(FeedID feed, const float* data, std::size_t frames, std::uint64_t arrived);
  // It ended (failed, moved away, let go of): nothing more comes, what it
  // holds, heard or not yet, goes out where it would have been heard.
  void ended(FeedID feed);
  bool live(FeedID feed) const { return feeds_.contains(feed); }

  // ---- the clock ----
  // The output's clock read `deviceSeconds` at `now`; none: it cannot be
  // read (not ready, gone).
  void outputClock(std::uint64_t now, std::optional<double> deviceSeconds);
  double outputPace() const { return pace_; }

  // ---- the cycles ----
  // Hands `emit` the frames due at `now`, at most a catch-up step; true
  // when more are due already.
  bool cycle(std::uint64_t now, const Emit& emit);
  // The capture is to stop at `stopAt`: true, at `now`, while a stream
  // has not yet handed over what it took in until then (a source that
  // posts in blocks holds it until its next block, one just made has not
  // brought its first frames) and it may still.
  bool awaitsAtStop(std::uint64_t stopAt, std::uint64_t now);
  // The capture stops at `stopAt`: what the streams took in until then
  // goes out in the last cycles, each after the one before.
  void stop(std::uint64_t stopAt, const Emit& emit);
  // Where on the monotonic clock the last cycle handed out ends.
  std::uint64_t placedUntil() const { return stampedNanos_; }
  // The delay the streams are heard at now.
  double sharedDelay() const;

  // Frames of `buffer`'s streams let go of unheard on purpose: a backlog
  // older than the delay, a realign after a stall.
  std::uint64_t droppedFrames(std::size_t buffer) const;
  // Frames of those let go of as a stream joined a recording already
  // heard: older than the delay the others are heard at.
  std::uint64_t trimmedFrames() const { return trimmed_; }
  // Times a stream was realigned: cut to its delay, or left to run dry.
  std::uint32_t realigns() const;

 private:
  struct Feed {
    std::size_t buffer;
    std::uint64_t sound;
    DriftFollower follower;
    std::uint64_t madeAt;  // the cycles' time when it was made
  };
  // How far into this cycle each sound's earlier streams still play.
  struct Busy {
    std::uint64_t sound;
    std::size_t until;
  };
  std::size_t& busyFor(std::uint64_t sound);
  template <typename Visit>
  void eachLive(Visit&& visit);
  bool deliver(std::uint64_t now, bool draining, const Emit& emit);
  bool waitForFirstDeliveries(std::uint64_t now);
  void mixRetiring(std::size_t buffer, float* out, std::size_t frames, double due);

  double rate_;
  std::size_t mics_;
  bool hasTap_;
  double delay_;
  Log log_;
  bool waitAtStart_ = true;
  FeedID nextID_ = 1;
  std::map<FeedID, Feed> feeds_;
  std::vector<Feed> retiring_;
  std::vector<std::uint64_t> dropped_;  // by buffer, of feeds gone
  std::uint32_t realigns_ = 0;          // of feeds gone
  std::uint64_t trimmed_ = 0;
  bool trimTold_ = false;

  // The cycles' pace: the output's seconds per monotonic second, as far as
  // it is known yet, and what it is learnt from.
  double pace_ = 1.0;
  PaceFit paceFit_;
  bool clockSeen_ = false;
  std::uint64_t clockSince_ = 0;
  double clockDevice_ = 0;
  std::uint64_t clockNanos_ = 0;
  double position_ = 0;  // frames due on the output's clock
  std::uint64_t emitted_ = 0;
  std::uint64_t lastTickNanos_;
  std::uint64_t stampedNanos_;
  std::optional<std::uint64_t> allInSince_;  // at a stop, when each stream had brought its part

  std::vector<float> storage_;  // each buffer's maxFrames frames
  std::vector<float> scratch_;
  std::array<Busy, 16> busy_{};
  std::size_t busyCount_ = 0;
  std::vector<AudioBuffer> buffers_;
};

}  // namespace quorbel::platform
