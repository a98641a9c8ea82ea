#include "platform/audio/capture_timing.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorbel::platform {

namespace {

// Cycles a loaded machine ran late are caught up in steps of this many
// frames, each after the server's data that came meanwhile has been read;
// a backlog longer than the longest of them (a suspended machine) is time
// nothing was heard in.
constexpr std::uint32_t catchUpFrames = 2048;
constexpr double maxBacklogSeconds = 2.0;
// At a stop, at most this much held audio is handed out, unless a source
// that posts in blocks made the streams hold more.
constexpr double maxFlushSeconds = 1.0;
// The output's pace against the monotonic clock: its clock's first
// seconds are not read for it, and a second whose pace is this far from
// one is a device that stood still or jumped. The cycles' pace moves
// toward it by at most this much a second.
constexpr double clockSettleSeconds = 2.0;
constexpr double paceWindowSeconds = 1.0;
constexpr double paceLimit = 0.02;
constexpr double maxPaceSlewPerSecond = 500e-6;
// At the start, a stream that has delivered nothing yet may be a source
// that posts in blocks, heard no sooner than its first block: the others
// wait for it this long at most (a block source's blocks are two seconds
// at the longest, and a stream may be held this long and more).
constexpr double firstDeliverySeconds = 2.5;
constexpr double quietBeforeBlockSeconds = 0.1;
// The pieces of one block come within this of each other, on a loaded
// machine too.
constexpr double stopSettleSeconds = 0.1;

double seconds(std::uint64_t nanos) { return static_cast<double>(nanos) / 1e9; }

}  // namespace

CaptureTiming::CaptureTiming(double rate, std::size_t mics, bool hasTap, std::uint64_t startNanos,
                             double delay, Log log)
    : rate_(rate),
      mics_(mics),
      hasTap_(hasTap),
      delay_(delay),
      log_(std::move(log)),
      lastTickNanos_(startNanos),
      stampedNanos_(startNanos),
      storage_((mics + (hasTap ? 1 : 0)) * 2 * maxFrames, 0.0f),
      scratch_(2 * maxFrames, 0.0f),
      buffers_(mics + (hasTap ? 1 : 0)) {
  dropped_.assign(buffers_.size(), 0);
}

CaptureTiming::FeedID CaptureTiming::made(std::size_t buffer, std::uint64_t sound) {
  const FeedID id = nextID_++;
  DriftFollower follower(channelsOf(buffer), rate_, delay_, maxFrames);
  // One made once the recording is heard (a moved input's, a microphone's
  // back) joins those heard; one made before is one of the start's.
  bool heard = false;
  double heardTarget = 0.0;
  auto look = [&](const DriftFollower& f) {
    if (!f.primed()) return;
    heard = true;
    heardTarget = std::max(heardTarget, f.target());
  };
  for (const auto& [other, feed] : feeds_) look(feed.follower);
  for (const auto& feed : retiring_) look(feed.follower);
  if (heard) follower.join(heardTarget);
  feeds_.emplace(id, Feed{buffer, sound, std::move(follower), lastTickNanos_});
  return id;
}

std::size_t& CaptureTiming::busyFor(std::uint64_t sound) {
  for (std::size_t i = 0; i < busyCount_; ++i) {
    if (busy_[i].sound == sound) return busy_[i].until;
  }
  // More sounds at once than are told apart: the rest are not kept apart.
  if (busyCount_ == busy_.size()) {
    static thread_local std::size_t none;
    none = 0;
    return none;
  }
  busy_[busyCount_] = {sound, 0};
  return busy_[busyCount_++].until;
}

void CaptureTiming::delivered(FeedID id, const float* data, std::size_t frames, std::uint64_t arrived) {
  auto it = feeds_.find(id);
  if (it == feeds_.end()) return;
  it->second.follower.push(data, frames, seconds(arrived));
}

void CaptureTiming::ended(FeedID id) {
  auto it = feeds_.find(id);
  if (it == feeds_.end()) return;
  Feed feed = std::move(it->second);
  feeds_.erase(it);
  // Heard yet or not, what it holds came in before it ended.
  if (feed.follower.bufferedFrames() == 0) {
    dropped_[feed.buffer] += feed.follower.dropped();
    realigns_ += feed.follower.realigns();
    return;
  }
  retiring_.push_back(std::move(feed));
}

template <typename Visit>
void CaptureTiming::eachLive(Visit&& visit) {
  for (auto& [id, feed] : feeds_) visit(feed.follower);
}

std::uint64_t CaptureTiming::droppedFrames(std::size_t buffer) const {
  std::uint64_t frames = dropped_[buffer];
  for (const auto& [id, feed] : feeds_) {
    if (feed.buffer == buffer) frames += feed.follower.dropped();
  }
  for (const auto& feed : retiring_) {
    if (feed.buffer == buffer) frames += feed.follower.dropped();
  }
  return frames;
}

std::uint32_t CaptureTiming::realigns() const {
  std::uint32_t times = realigns_;
  for (const auto& [id, feed] : feeds_) times += feed.follower.realigns();
  for (const auto& feed : retiring_) times += feed.follower.realigns();
  return times;
}

double CaptureTiming::sharedDelay() const {
  double target = delay_;
  for (const auto& [id, feed] : feeds_) target = std::max(target, feed.follower.target());
  return target;
}

// Measures how fast the output plays against the monotonic clock and moves
// the cycles' pace toward it. Every stream's pitch follows the cycles'
// pace, so it moves slowly, and only as far as the fit is sure of.
void CaptureTiming::outputClock(std::uint64_t now, std::optional<double> device) {
  if (!device) {
    clockSeen_ = false;
    return;
  }
  if (!clockSeen_) {
    clockSeen_ = true;
    clockSince_ = clockNanos_ = now;
    clockDevice_ = *device;
    paceFit_.reset();
    return;
  }
  // A stream's first seconds, while its latency settles, say little.
  if (seconds(now - clockSince_) < clockSettleSeconds) return;
  if (seconds(now - clockNanos_) >= paceWindowSeconds) {
    const double pace = (*device - clockDevice_) / seconds(now - clockNanos_);
    // A device that stood still (suspended) or jumped starts a new fit.
    if (std::abs(pace - 1.0) >= paceLimit) paceFit_.reset();
    clockDevice_ = *device;
    clockNanos_ = now;
  }
  paceFit_.add(seconds(now), *device);
  const double step = now > lastTickNanos_ ? maxPaceSlewPerSecond * seconds(now - lastTickNanos_) : 0.0;
  // No further from one than every stream can steer to: a clock that
  // reports a pace beyond it (a driver's estimate gone wrong) would leave
  // them all realigning, cut or silent, again and again.
  pace_ = std::clamp(std::clamp(paceFit_.pace(), pace_ - step, pace_ + step), 1.0 - maxPaceOff, 1.0 + maxPaceOff);
}

// The streams that ended hand out what they held in the order they ended,
// each at the pace it had, with no steering toward a target that nothing
// comes in to hold any more; one that took over from another starts where
// that one's sound ends, not over it.
void CaptureTiming::mixRetiring(std::size_t buffer, float* out, std::size_t frames, double due) {
  for (auto it = retiring_.begin(); it != retiring_.end();) {
    if (it->buffer != buffer) {
      ++it;
      continue;
    }
    DriftFollower& follower = it->follower;
    const std::size_t ch = follower.channels();
    std::size_t& busy = busyFor(it->sound);
    if (busy < frames) {
      const bool chained = busy > 0;
      const std::size_t sound =
          follower.drain(scratch_.data(), frames - busy, due + static_cast<double>(busy) / rate_, chained);
      for (std::size_t i = 0; i < (frames - busy) * ch; ++i) out[busy * ch + i] += scratch_[i];
      busy = follower.bufferedFrames() > 0 ? frames : busy + sound;
    }
    // A few frames short of what the resampler needs to start are no sound.
    if (follower.bufferedFrames() == 0 || (!follower.primed() && follower.bufferedFrames() <= 4)) {
      dropped_[buffer] += follower.dropped();
      realigns_ += follower.realigns();
      it = retiring_.erase(it);
    } else {
      ++it;
    }
  }
}

// Until one is heard, none is heard while a stream there from the start
// has delivered nothing yet, or went quiet after a first short delivery:
// one that then brings a block would otherwise raise the delay of those
// already heard, and leave a hole in them as long as its block. Those waiting are heard at the delay they waited to, not
// cut to the one they started at; only a backlog they brought is older.
bool CaptureTiming::waitForFirstDeliveries(std::uint64_t now) {
  if (!waitAtStart_) return false;
  std::optional<std::uint64_t> since;
  for (const auto& [id, feed] : feeds_) {
    if (feed.follower.primed()) return false;
    since = std::min(since.value_or(feed.madeAt), feed.madeAt);
  }
  // Only at the start: streams that all ran dry later (a long stall) come
  // back as they can.
  if (!since || now < *since || seconds(now - *since) >= firstDeliverySeconds) return false;
  bool waiting = false;
  for (const auto& [id, feed] : feeds_) {
    // Nothing yet, or nothing for longer than a stream that delivers as
    // it captures ever pauses: a source that posts in blocks, between them.
    const bool silent = !feed.follower.joining() &&
                        (feed.follower.received() == 0 ||
                         (static_cast<double>(feed.follower.received()) < DriftFollower::blockSeconds * rate_ &&
                          seconds(now) - feed.follower.lastArrived() > quietBeforeBlockSeconds));
    // or one whose long first delivery is not yet known for a block or a
    // backlog.
    waiting = waiting || feed.follower.undecided() || silent;
  }
  if (!waiting) return false;
  // As long ago as the oldest frame one holds came in, not as long as the
  // wait: streams that all began late (a server back from a restart) are
  // heard no later than the last of them needs. Never beyond the stream's
  // own wait: what it brought from before it was made is a backlog. And a
  // cycle more, for the one that ends the wait.
  double held = 0.0;
  for (const auto& [id, feed] : feeds_) {
    const double waited = seconds(now - std::min(now, feed.madeAt));
    held = std::max(held, std::min(feed.follower.delayAt(seconds(now)), waited));
  }
  for (auto& [id, feed] : feeds_) feed.follower.raiseTarget(held + DriftFollower::realignSeconds);
  return true;
}

bool CaptureTiming::cycle(std::uint64_t now, const Emit& emit) { return deliver(now, false, emit); }

bool CaptureTiming::deliver(std::uint64_t now, bool draining, const Emit& emit) {
  if (now < lastTickNanos_) return false;
  position_ += seconds(now - lastTickNanos_) * pace_ * rate_;
  lastTickNanos_ = now;
  const auto due = static_cast<std::uint64_t>(position_);
  if (due <= emitted_) return false;
  if (!draining && static_cast<double>(due - emitted_) > maxBacklogSeconds * rate_) {
    emitted_ = due - catchUpFrames;
  }
  const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(due - emitted_, catchUpFrames));
  // The frames' place on the monotonic clock, counted back from now.
  const double behind = static_cast<double>(due - emitted_) / (rate_ * pace_) * 1e9;
  // Held frames handed out at a stop are those the next cycles would have
  // brought: their place is after the last cycle's, not before now.
  const double dueAt = draining ? seconds(stampedNanos_) : (static_cast<double>(now) - behind) / 1e9;
  bool heard = false;
  if (!draining) {
    const bool wait = waitForFirstDeliveries(now);
    followTogether([&](auto&& visit) { eachLive(visit); }, wait);
    for (const auto& [id, feed] : feeds_) heard = heard || feed.follower.primed();
  }
  for (std::size_t b = 0; b < buffers_.size(); ++b) {
    const std::size_t ch = channelsOf(b);
    float* out = storage_.data() + b * 2 * maxFrames;
    std::fill(out, out + ch * frames, 0.0f);
    busyCount_ = 0;
    mixRetiring(b, out, frames, dueAt);
    for (auto& [id, feed] : feeds_) {
      if (feed.buffer != b) continue;
      if (draining) {
        feed.follower.drain(scratch_.data(), frames, dueAt);
      } else {
        const bool joining = heard && feed.follower.joining() && !feed.follower.primed();
        const std::uint64_t before = feed.follower.dropped();
        feed.follower.pull(scratch_.data(), frames, dueAt, pace_);
        if (joining && feed.follower.dropped() > before) {
          trimmed_ += feed.follower.dropped() - before;
          if (!trimTold_ && log_) {
            log_("звук: поток, подключившийся посреди записи, принёс звук старше общей задержки; "
                 "он отброшен, чтобы не сдвигать остальные");
          }
          trimTold_ = true;
        }
      }
      // Where an earlier stream of its sound still plays, its own frames
      // for the same moments are the ones it took over late: let go of.
      const std::size_t busy = std::min<std::size_t>(busyFor(feed.sound), frames);
      for (std::size_t f = 0; f < busy; ++f) {
        bool sound = false;
        for (std::size_t c = 0; c < ch; ++c) sound = sound || scratch_[f * ch + c] != 0.0f;
        if (sound) ++dropped_[b];
      }
      for (std::size_t i = busy * ch; i < ch * frames; ++i) out[i] += scratch_[i];
    }
    buffers_[b] = AudioBuffer{static_cast<std::uint32_t>(ch), static_cast<std::uint32_t>(ch * frames * sizeof(float)),
                              out};
  }
  AudioBufferList list{static_cast<std::uint32_t>(buffers_.size()), buffers_.data()};
  AudioTimeStamp inputTime;
  inputTime.sampleTime = static_cast<double>(emitted_);
  inputTime.hostTime = draining ? stampedNanos_ : now - static_cast<std::uint64_t>(behind);
  inputTime.flags = kTimeStampHostTimeValid | kTimeStampSampleTimeValid;
  AudioTimeStamp stamp = inputTime;
  stamp.sampleTime += frames;
  stamp.hostTime += static_cast<std::uint64_t>(frames / rate_ * 1e9);
  emitted_ += frames;
  stampedNanos_ = stamp.hostTime;
  emit(stamp, list, inputTime);
  return due > emitted_;
}

// Every stream hands over what it took in within its delay: a source that
// posts in blocks has its delay raised to its blocks' length, and one made
// just before the stop (a sound that began then) brings its first frames.
// A block comes in pieces: once each stream brought something after the
// stop, a moment more for the rest of it.
bool CaptureTiming::awaitsAtStop(std::uint64_t stopAt, std::uint64_t now) {
  if (now < stopAt) return true;
  // Nothing live: nothing more comes.
  if (feeds_.empty()) return false;
  const double waited = seconds(now - stopAt);
  const double bound = sharedDelay() + DriftFollower::realignSeconds;
  for (const auto& [id, feed] : feeds_) {
    if (feed.follower.lastArrived() >= seconds(stopAt)) continue;
    if (waited < bound) {
      allInSince_.reset();
      return true;
    }
  }
  if (waited >= bound && !allInSince_) return false;
  if (!allInSince_) allInSince_ = now;
  return now >= *allInSince_ && seconds(now - *allInSince_) < stopSettleSeconds;
}

// What the streams took in until the stop goes out in the last cycles
// instead of being dropped with the streams, each stream's where it would
// have been heard: one heard until the stop up to where what came in at
// the stop is heard, one not heard yet after the silence it still waited
// out, one that ended after the one that took over from it. A stream that
// holds less than the others ends in silence: nothing more of it came.
void CaptureTiming::stop(std::uint64_t stopAt, const Emit& emit) {
  const double from = seconds(std::max(stampedNanos_, stopAt));
  // What came in at the stop is heard the shared delay after it.
  const double heardUntil =
      std::max(0.0, (seconds(stopAt) + sharedDelay() - seconds(stampedNanos_)) * rate_ * pace_);
  double frames = 0;
  // A source that posts in blocks raised the streams' delay: so much is held.
  double limit = maxFlushSeconds;
  auto heard = [&](const DriftFollower& follower) {
    limit = std::max(limit, follower.target() + DriftFollower::realignSeconds);
    const auto held = static_cast<double>(follower.bufferedFrames());
    if (held == 0) return;
    frames = std::max(frames, std::min(heardUntil, held / (1 - DriftFollower::maxSteer) + 8));
  };
  // One not heard yet, or ended, is out to its last frame.
  auto whole = [&](const DriftFollower& follower) {
    const auto held = static_cast<double>(follower.bufferedFrames());
    if (held == 0) return;
    const double wait = follower.primed() ? 0.0 : std::max(0.0, follower.target() - follower.delayAt(from));
    const double needs = wait * rate_ + held / (1 - DriftFollower::maxSteer) + 8;
    // All it holds, however long it waited.
    limit = std::max(limit, needs / rate_);
    frames = std::max(frames, needs);
  };
  for (const auto& [id, feed] : feeds_) {
    if (feed.follower.primed()) {
      heard(feed.follower);
    } else {
      whole(feed.follower);
    }
  }
  for (const auto& feed : retiring_) whole(feed.follower);
  if (frames > 0) {
    // Only what is held: the time since the last cycle is still in the
    // server, and stays there.
    lastTickNanos_ = std::max(lastTickNanos_, stopAt);
    position_ = static_cast<double>(emitted_) + std::min(frames, limit * rate_);
    while (deliver(lastTickNanos_, true, emit)) {
    }
  }
  // What is left came in after the stop, or beyond what a stop hands out.
  for (const auto& [id, feed] : feeds_) {
    if (!feed.follower.primed() || feed.follower.lastArrived() < seconds(stopAt)) {
      dropped_[feed.buffer] += feed.follower.bufferedFrames();
    }
  }
  for (const auto& feed : retiring_) dropped_[feed.buffer] += feed.follower.bufferedFrames();
}

}  // namespace quorbel::platform
