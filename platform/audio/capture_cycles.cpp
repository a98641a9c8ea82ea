// The cycles of a capture: their pace, the frames each hands the IO
// block, and the last ones at a stop. What its streams delivered is in the
// feeds' followers, and what its output's monitor shows is handed in.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/audio/capture_timing.h"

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
// and this much less than what a stream holds, for the resampler's
// look-ahead: the end of a stream is never a jump into silence.
constexpr double flushMarginSeconds = 0.03;
// The output's pace against the monotonic clock: its monitor's first
// seconds are not read for it, and a second whose pace is this far from
// one is a device that stood still or jumped. The cycles' pace moves
// toward it by at most this much a second.
constexpr double clockSettleSeconds = 2.0;
constexpr double paceWindowSeconds = 1.0;
constexpr double paceLimit = 0.02;
constexpr double maxPaceSlewPerSecond = 500e-6;
// and it stays this close to one: every stream steers toward it, none
// further than DriftFollower::maxSteer, and a device of its own may be off
// the other way by some thousandths. A monitor that reports a pace beyond
// (a driver's estimate gone wrong) would leave them all falling behind the
// cycles and realigning, a hole each time, for as long as it records.
constexpr double maxPaceOff = DriftFollower::maxSteer - 0.003;

double seconds(std::uint64_t nanos) { return static_cast<double>(nanos) / 1e9; }

// A feed as the log names it.
const char* sideOf(const CaptureFeed& feed) { return feed.sinkInput == kNoSinkInput ? "микрофон" : "поток приложения"; }

// `frames` frames of a feed into `out`, the first due at `due` on the
// monotonic clock; at the stop, what it still holds.
void take(CaptureFeed& feed, float* out, std::size_t frames, double due, bool draining) {
  if (draining) {
    feed.follower.drain(out, frames, due);
    return;
  }
  feed.follower.pull(out, frames, due, feed.timing->outputPace);
  // A stream heard already that fell behind by more than its steering
  // takes up (its device or the server held frames back, then handed them
  // over at once) loses what is older than the delay, in one cut: said,
  // each time, for it is audio the recording does not have.
  if (feed.follower.realignedFrames() != feed.realignedSaid) {
    const double cut = static_cast<double>(feed.follower.realignedFrames() - feed.realignedSaid) / feed.timing->rate;
    feed.realignedSaid = feed.follower.realignedFrames();
    if (const auto& log = feed.timing->log) {
      log(std::string("звук: ") + sideOf(feed) + " отстал от общей задержки; " +
                std::to_string(static_cast<long long>(cut * 1000)) +
                " мс его звука отброшены одним куском, чтобы стороны не разошлись");
    }
  }
  // A stream made mid-call brought what the server kept for it: it is
  // trimmed to the recording's delay, and a backlog (not the part of a
  // cycle any stream is heard on target by) is said, once.
  const DriftFollower& follower = feed.follower;
  if (feed.trimChecked || !follower.heard()) return;
  feed.trimChecked = true;
  const double trimmed = static_cast<double>(follower.trimmedFrames()) / feed.timing->rate;
  if (!follower.joined() || trimmed < DriftFollower::realignSeconds) return;
  if (const auto& log = feed.timing->log) {
    log(std::string("звук: ") + sideOf(feed) +
        ", подключившийся посреди записи, принёс " +
        std::to_string(static_cast<long long>(trimmed * 1000)) +
        " мс звука старше общей задержки; они отброшены, "
        "чтобы уже записанная сторона не сдвинулась");
  }
}

}  // namespace

// The first cycle's frames come after what the capture before held, not
// over it: a file keeps one frame for each moment. Its streams were heard
// at a delay that may have been raised (a source that posts in blocks):
// the new ones start at that delay, or what they deliver from the first
// moment on would fall before that place, and be cut.
void startCycles(CaptureTiming& c, std::uint64_t now, std::uint64_t heldUntil, double heldDelay) {
  // The cycles never allocate.
  c.micStorage.assign(c.micBuffers * CaptureTiming::maxFrames, 0.0f);
  c.tapStorage.assign(2 * CaptureTiming::maxFrames, 0.0f);
  c.scratch.assign(2 * CaptureTiming::maxFrames, 0.0f);
  c.buffers.assign(c.micBuffers + (c.hasTap ? 1 : 0), AudioBuffer{});
  c.lastTickNanos = c.stampedNanos = std::max(now, heldUntil);
  c.startDelay = heldUntil > now ? std::max(CaptureTiming::delaySeconds, heldDelay) : CaptureTiming::delaySeconds;
}

// Every stream's pitch follows the cycles' pace, so it moves slowly, and
// only as far as the fit is sure of.
void paceCycles(CaptureTiming& c, std::uint64_t now, std::optional<double> shown) {
  if (!shown) {
    c.clockSeen = false;
    return;
  }
  if (!c.clockSeen) {
    c.clockSeen = true;
    c.clockSince = c.clockNanos = now;
    c.clockShown = *shown;
    c.paceFit.reset();
    return;
  }
  // A stream's first seconds, while its latency settles, say little.
  if (seconds(now - c.clockSince) < clockSettleSeconds) return;
  if (seconds(now - c.clockNanos) >= paceWindowSeconds) {
    const double pace = (*shown - c.clockShown) / seconds(now - c.clockNanos);
    // A device that stood still (suspended) or jumped starts a new fit.
    if (std::abs(pace - 1.0) >= paceLimit) c.paceFit.reset();
    c.clockShown = *shown;
    c.clockNanos = now;
  }
  c.paceFit.add(seconds(now), *shown);
  const double step = maxPaceSlewPerSecond * seconds(now - c.lastTickNanos);
  c.outputPace = std::clamp(std::clamp(c.paceFit.pace(), c.outputPace - step, c.outputPace + step),
                            1.0 - maxPaceOff, 1.0 + maxPaceOff);
}

bool deliverCycle(CaptureTiming& c, std::uint64_t now, bool draining) {
  if (now < c.lastTickNanos) return false;
  c.position += seconds(now - c.lastTickNanos) * c.outputPace * c.rate;
  c.lastTickNanos = now;
  const auto due = static_cast<std::uint64_t>(c.position);
  if (due <= c.emitted) return false;
  if (!draining && static_cast<double>(due - c.emitted) > maxBacklogSeconds * c.rate) {
    c.emitted = due - catchUpFrames;
  }
  const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(due - c.emitted, catchUpFrames));
  // The frames' place on the monotonic clock, counted back from now; at a
  // stop, those the next cycles would have brought, after the last one's.
  const double behind = static_cast<double>(due - c.emitted) / (c.rate * c.outputPace) * 1e9;
  const double dueAt = draining ? seconds(c.stampedNanos) : (static_cast<double>(now) - behind) / 1e9;
  const auto bytes = static_cast<std::uint32_t>(frames * sizeof(float));
  // A retired feed still holding what came in counts too: one that ended
  // before its first block was heard showed by its end that its source
  // posts in blocks, and what it holds goes out at the delay both sides
  // are then heard at.
  if (!draining) {
    followTogether([&](auto&& visit) {
      for (auto& mic : c.mics) {
        if (mic) visit(mic->follower);
      }
      for (auto& [sinkInput, feed] : c.taps) visit(feed->follower);
      for (auto& retired : c.retiring) visit(retired.feed->follower);
    });
  }
  std::size_t index = 0;
  for (auto& mic : c.mics) {
    float* out = c.micStorage.data() + index * CaptureTiming::maxFrames;
    if (mic) {
      take(*mic, out, frames, dueAt, draining);
    } else {
      std::fill(out, out + frames, 0.0f);
    }
    mixRetiring(c, index, out, frames, dueAt);
    c.buffers[index] = AudioBuffer{1, bytes, out};
    ++index;
  }
  if (c.hasTap) {
    float* mix = c.tapStorage.data();
    std::fill(mix, mix + 2 * frames, 0.0f);
    for (auto& [sinkInput, feed] : c.taps) {
      take(*feed, c.scratch.data(), frames, dueAt, draining);
      for (std::size_t i = 0; i < 2 * frames; ++i) mix[i] += c.scratch[i];
    }
    mixRetiring(c, index, mix, frames, dueAt);
    c.buffers[index] = AudioBuffer{2, bytes * 2, mix};
  }
  AudioBufferList list{static_cast<std::uint32_t>(c.buffers.size()), c.buffers.data()};
  AudioTimeStamp inputTime;
  inputTime.sampleTime = static_cast<double>(c.emitted);
  // Held frames handed out at a stop are those the next cycles would have
  // brought: their place is after the last cycle's, not before now.
  inputTime.hostTime = draining ? c.stampedNanos : now - static_cast<std::uint64_t>(behind);
  inputTime.flags = kTimeStampHostTimeValid | kTimeStampSampleTimeValid;
  AudioTimeStamp stamp = inputTime;
  stamp.sampleTime += frames;
  stamp.hostTime += static_cast<std::uint64_t>(frames / c.rate * 1e9);
  c.emitted += frames;
  c.stampedNanos = stamp.hostTime;
  (*c.block)(stamp, list, inputTime);
  return due > c.emitted;
}

// What each stream heard holds came in before the stop: the last cycles
// run until the one holding most has handed it out, short of what its
// steering and look-ahead may take beyond it. Streams heard together hold
// about the same; one that posts in blocks holds less between two of
// them, and its side is silent for the rest: it has nothing more to give,
// and ending at its share would cut the seconds the others hold. A
// stream not heard yet, and one that ended, holds what came in at its own
// time: the last cycles run until that is out too, each frame in its place.
HeldPlaced flushHeld(CaptureTiming& c, std::uint64_t now) {
  std::optional<std::size_t> held;
  double whole = 0.0;
  double delay = 0.0;
  // A source that posts in blocks raised the streams' delay: so much is held.
  double limit = maxFlushSeconds;
  const double first = seconds(c.stampedNanos);
  auto measure = [&](const CaptureFeed& feed, bool live) {
    const DriftFollower& f = feed.follower;
    limit = std::max(limit, f.target() + DriftFollower::realignSeconds);
    delay = std::max(delay, f.target());
    if (live && f.primed() && !feed.failed) {
      held = std::max(held.value_or(0), f.heldFrames());
    } else {
      whole = std::max(whole, static_cast<double>(f.drainFrames(first)));
    }
  };
  for (const auto& mic : c.mics) {
    if (mic) measure(*mic, true);
  }
  for (const auto& [sinkInput, feed] : c.taps) measure(*feed, true);
  for (const auto& retired : c.retiring) measure(*retired.feed, false);
  if (!held && whole == 0.0) return {};
  const double most =
      held ? static_cast<double>(*held) * (1.0 - 2 * DriftFollower::maxSteer) - flushMarginSeconds * c.rate : 0.0;
  const double frames = std::max({0.0, most, whole});
  // Only what is held: the time since the last cycle is still in the
  // server, and stays there.
  c.lastTickNanos = now;
  c.position = static_cast<double>(c.emitted) + std::min(frames, limit * c.rate);
  while (deliverCycle(c, now, true)) {
  }
  return {c.stampedNanos, delay};
}

}  // namespace quorbel::platform
