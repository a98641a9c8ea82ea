#pragma once

// The timing of a capture whose streams a sound server hands over as it
// pleases: when their frames came in, at what pace the output plays, and
// which frames each IO cycle hands the recording. Only times and frames
// here, no call into a server: a backend turns its server's callbacks into
// the events below (a stream delivered these frames at this time; a feed
// was made, or let go of because its stream ended, moved or failed; a
// cycle is due; the output's monitor shows this time; stop; a capture that
// takes over after a rebuild), and the timing hands the cycles to the IO
// block. One thread at a time drives it.

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_hal.h"
#include "platform/audio/drift_follower.h"
#include "platform/audio/pace_fit.h"

namespace quorbel::platform {

// No sink input: a microphone's feed.
inline constexpr std::uint32_t kNoSinkInput = UINT32_MAX;

// What a backend records a feed from: let go of (no callback of it runs
// again) when the feed is.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

struct CaptureTiming;

// One record stream of a capture: a microphone, or one tapped sink input.
// Its device keeps a clock of its own; the follower makes it keep the
// output's.
struct CaptureFeed {
  CaptureTiming* timing = nullptr;
  std::uint32_t sinkInput = kNoSinkInput;
  DriftFollower follower;
  bool failed = false;              // its stream ended, moved or failed
  bool trimChecked = false;         // what it brought, once it was first heard
  std::uint64_t realignedSaid = 0;  // frames its realigns cut, as told so far
  // Last, so that it goes first: nothing is delivered into a follower
  // that is gone.
  std::unique_ptr<CaptureStream> stream;

  CaptureFeed(std::size_t channels, double rate, double target);
};

// Where what a stopped capture still held was placed on the monotonic
// clock (0 when nothing was), and the delay it was heard at.
struct HeldPlaced {
  std::uint64_t until = 0;
  double delay = 0;
};

// One running capture's feeds and cycles. Times are nanoseconds on the
// monotonic clock; a feed's arrivals are seconds on the same clock.
struct CaptureTiming {
  static constexpr std::uint32_t maxFrames = 8192;
  // Every stream is handed out this long after its frames came in: enough
  // for deliveries that come late or in bursts to be there on time. A
  // capture that takes over from one stopped moments ago (a rebuild) keeps
  // the delay that one had, raised or not.
  static constexpr double delaySeconds = 0.25;

  // The plan: one mono buffer for each microphone, then the tap's stereo one.
  std::size_t micBuffers = 0;
  bool hasTap = false;
  double rate = 48000;
  std::shared_ptr<AudioDeviceIOBlock> block;
  // What the recording loses is said here.
  std::function<void(const std::string&)> log;

  std::vector<std::unique_ptr<CaptureFeed>> mics;  // by buffer; null while its source is gone
  std::map<std::uint32_t, std::unique_ptr<CaptureFeed>> taps;  // by sink input
  // The next tapped input's, made ahead of it; and the one being made
  // after it was taken, off the driving thread.
  std::unique_ptr<CaptureFeed> spareTap;
  std::future<std::unique_ptr<CaptureFeed>> nextSpareTap;
  // Feeds whose stream ended (its input went or moved, its microphone was
  // made anew) while they held audio not yet heard: they stay in the
  // buffer they fed (a microphone's index; micBuffers for the tap) until
  // that is out.
  struct Retiring {
    std::unique_ptr<CaptureFeed> feed;
    std::size_t buffer;
  };
  std::vector<Retiring> retiring;

  std::uint64_t emitted = 0;
  // Where the last cycle handed out ends.
  std::uint64_t stampedNanos = 0;
  // The cycles' pace: the output's seconds per monotonic second, as far as
  // it is known yet, read off its monitor's time.
  double outputPace = 1.0;
  PaceFit paceFit;
  bool clockSeen = false;
  std::uint64_t clockSince = 0;  // when its monitor was first read
  double clockShown = 0;         // seconds its monitor showed at clockNanos
  std::uint64_t clockNanos = 0;
  double position = 0;  // frames due on the output's clock
  std::uint64_t lastTickNanos = 0;
  double startDelay = delaySeconds;

  // Cycle side, allocated before the first cycle.
  std::vector<float> micStorage;
  std::vector<float> tapStorage;
  std::vector<float> scratch;
  std::vector<AudioBuffer> buffers;
};

inline CaptureFeed::CaptureFeed(std::size_t channels, double rate, double target)
    : follower(channels, rate, target, CaptureTiming::maxFrames) {}

// ---- the events ----

// The capture starts at `now`: the first cycle's place, after what a
// capture stopped before placed until `heldUntil` at a delay of
// `heldDelay`, and the delay the feeds are made with; the cycles' buffers
// for the plan.
void startCycles(CaptureTiming& timing, std::uint64_t now, std::uint64_t heldUntil, double heldDelay);
// A feed of `channels` for a microphone or a tapped sink input, as the
// capture's streams stand now, feeding `buffer` (a microphone's index;
// micBuffers for the tap); its stream is the caller's to make.
std::unique_ptr<CaptureFeed> newFeed(CaptureTiming& timing, std::size_t channels, std::uint32_t sinkInput,
                                     std::size_t buffer);
// A stream delivered `frames` frames (null: a hole, as silence) that came
// in at `arrived`.
inline void delivered(CaptureFeed& feed, const float* data, std::size_t frames, double arrived) {
  feed.follower.push(data, frames, arrived);
}
// Its stream ended, moved or failed: the feed lets go of it at once, and
// what it holds goes out where it would have been heard.
void retireFeed(CaptureTiming& timing, std::unique_ptr<CaptureFeed> feed, std::size_t buffer);
// Has a spare feed made for the next tapped input once the last was taken,
// and takes it once it is there.
void keepSpareTap(CaptureTiming& timing);
// The output's monitor showed `shown` seconds at `now` (none: its timing
// is not known now): the cycles' pace moves toward the output's.
void paceCycles(CaptureTiming& timing, std::uint64_t now, std::optional<double> shown);
// A cycle is due: the IO block is handed the frames due, at most a
// catch-up step (at the stop, `draining`: what the feeds hold); true when
// more are due already.
bool deliverCycle(CaptureTiming& timing, std::uint64_t now, bool draining = false);
// The stop: what the feeds still hold is handed out in the last cycles.
HeldPlaced flushHeld(CaptureTiming& timing, std::uint64_t now);

// Adds what the retiring feeds of `buffer` hand out next into `out`
// (`frames` frames of their channels); those that ran out go.
void mixRetiring(CaptureTiming& timing, std::size_t buffer, float* out, std::size_t frames, double due);

}  // namespace quorbel::platform
