#include "platform/audio/drift_follower.h"

#include <algorithm>
#include <cmath>

namespace quorbel::platform {

namespace {

constexpr std::size_t history = 4;
// The line through the arrivals: for its first seconds only where it
// lies (a stream's first deliveries come in fits and starts), then also
// its slope, the device's own pace, in a critically damped loop whose time
// constant grows from the first to the last of these over half a minute:
// it finds the pace within seconds, then averages away what a server's
// deliveries wander by (milliseconds over seconds, with the beat of its
// blocks against the device's).
constexpr double lineSettleSeconds = 2.0;
constexpr double lineFirstSeconds = 2.0;
constexpr double lineSeconds = 8.0;
// A young line's slope still wanders by some hundreds of ppm: a pace is
// believed only beyond what it may wander by at its age, this much at
// first, half as much four seconds on, a third eight seconds on.
constexpr double youngSlopeDoubt = 600e-6;
constexpr double youngSlopeSeconds = 4.0;
// A stream's first line starts from the pace its first seconds show, when
// they show it over at least this long: found only by the loop, a device
// 5000 ppm off is followed at its pace some ten seconds late, tens of
// milliseconds of delay are lost meanwhile, and steering them back holds
// the pitch off the device's by most of a thousandth for half a minute
// more. For the young line's first seconds the pitch moves to that pace
// at this rate, once, instead of gliding there for as long again.
constexpr double firstFitSeconds = 1.0;
constexpr double startSlewPerSecond = 5000e-6;
// An arrival this far off the line is no jitter: earlier, the frames were
// held up before us and come as a backlog, and the line starts again from
// them; later, it is not believed unless arrivals keep coming that late
// for a while (the device paused): what comes in all at once after our
// own thread stalled is as late as the stall, not the device.
constexpr double lineJumpSeconds = 0.02;
constexpr double lateBelievedAfterSeconds = 0.2;
// Frames that come in within this of each other came in one delivery.
constexpr double clumpSeconds = 0.005;
// A delivery this long is a backlog, unless nothing follows it for a
// while, or it comes again: then it is a source that posts in blocks (a
// timer-driven one). Such a stream cannot be heard sooner than its blocks
// are long, and a block says nothing of the device's pace.
constexpr double blockSeconds = 1.0;
constexpr double blockMarginSeconds = 0.1;
// A target leaves this much of the FIFO free, for deliveries that come
// early or in bursts: a stream aimed beyond what it can hold is never heard.
constexpr double maxTargetRoomSeconds = 0.5;
// What is left of the delay's error once the device's pace is followed
// (while the slope settles, a cycle pace slightly off) is steered out
// through a low-pass of a second, with a time constant of twenty seconds:
// slower than the line's wander, so that a millisecond of error moves the
// pitch by 50 ppm, and a pace off by 100 ppm leaves 2 ms of error.
constexpr double smoothingSeconds = 1.0;
constexpr double gain = 0.05;
// The pitch moves by at most this much a second, whatever the estimates
// do for a moment: a device's real pace is reached within seconds, and a
// passing error of the line is heard as next to nothing.
constexpr double maxSlewPerSecond = 500e-6;
// A stream that comes back within this of its target starts as it is.
constexpr double primeSlackSeconds = 0.005;

}  // namespace

DriftFollower::DriftFollower(std::size_t channels, double rate, double targetSeconds,
                             std::size_t maxPullFrames)
    : fifo_(static_cast<std::size_t>(rate * 4), channels),
      rate_(rate),
      target_(targetSeconds),
      maxTarget_(std::max(targetSeconds, static_cast<double>(fifo_.capacity()) / rate - maxTargetRoomSeconds)),
      maxPull_(maxPullFrames),
      linePeriod_(1 / rate),
      window_((history + static_cast<std::size_t>(std::ceil(static_cast<double>(maxPullFrames) * (1 + maxSteer))) + 4) *
                  channels,
              0.0f) {}

void DriftFollower::push(const float* data, std::size_t frames, double arrived) {
  // Nothing came: no arrival to learn from (and a share of no frames is 0/0).
  if (frames == 0) return;
  fifo_.push(data, frames);
  received_ += frames;
  // A block comes in pieces, and on a loaded machine our thread may read
  // them some milliseconds apart: a piece right after the last one, while
  // what came so far is far more than the time it took to come, is still
  // the same delivery. Cut in two, a source's first block would pass for a
  // backlog followed by the live sound, and be dropped.
  const bool samePiece = std::abs(arrived - clumpAt_) <= clumpSeconds;
  const bool nextPiece = pieceAt_ >= 0 && arrived - pieceAt_ <= clumpSeconds &&
                         arrived - clumpAt_ <= 0.5 * static_cast<double>(clumpFrames_) / rate_;
  pieceAt_ = arrived;
  if (!samePiece && !nextPiece) {
    // Between a source's blocks nothing comes: a short delivery ends the
    // run of long ones.
    lastLongAt_ = clumpLong_ ? clumpAt_ : -1.0;
    lastLongSeconds_ = static_cast<double>(clumpFrames_) / rate_;
    lastLongRun_ = clumpLong_ ? longRun_ : 0;
    // More came right after a long first delivery: it was a backlog.
    undecided_ = false;
    clumpAt_ = arrived;
    clumpFrames_ = 0;
    clumpLong_ = false;
  }
  clumpFrames_ += frames;
  const double clump = static_cast<double>(clumpFrames_) / rate_;
  if (clump >= blockSeconds && !clumpLong_) {
    clumpLong_ = true;
    // With no long one right before it, from a stream never heard: one
    // heard already, or joining others heard, is heard at the delay it
    // has, and what it brings from before that is a backlog.
    undecided_ = !heard_ && !joined_ && !blocks_ && lastLongAt_ < 0;
    // Long deliveries as far apart as each before was long: a source that
    // posts in blocks. A backlog comes in a rush or once, a stall's
    // catch-up once; a source woken mid-call hands over what it queued,
    // then what its writer owed it. Once heard, or joining others heard, a
    // stream shows blocks only by a third: the delay it then raises puts a
    // hole into the side heard, worth it only for a source that keeps
    // posting so.
    longRun_ = 1;
    if (lastLongAt_ >= 0) {
      const double gap = clumpAt_ - lastLongAt_;
      if (gap >= 0.5 * lastLongSeconds_ && gap <= 1.5 * lastLongSeconds_ + blockMarginSeconds) {
        longRun_ = lastLongRun_ + 1;
      }
    }
    if (longRun_ >= (heard_ || joined_ ? 3 : 2)) {
      blocks_ = true;
      raiseTarget(lastLongSeconds_ + blockMarginSeconds);
    }
  }
  // An ordinary delivery of the line's first seconds, `since` seconds of
  // frames after its first: a block says nothing of the pace.
  auto fit = [&](double since) {
    if (clump >= blockMarginSeconds) return;
    const double y = arrived - fitFirst_ - since;
    fitCount_ += 1;
    fitX_ += since;
    fitY_ += y;
    fitXX_ += since * since;
    fitXY_ += since * y;
  };
  auto startLine = [&] {
    lineStart_ = received_;
    lineSet_ = true;
    lineAt_ = arrived;
    lineFrames_ = received_;
    lateSince_.reset();
    settleSum_ = arrived;
    settleCount_ = 1;
    fitFirst_ = arrived;
    fitCount_ = fitX_ = fitY_ = fitXX_ = fitXY_ = 0.0;
    fit(0.0);
    fastUntil_ = 0;
  };
  if (!lineSet_) {
    startLine();
    return;
  }
  if (!slopeSeeded_ && static_cast<double>(received_ - lineStart_) * linePeriod_ >= lineSettleSeconds) {
    // Once, at the end of the stream's first settling: a line that starts
    // again later (after a pause) keeps the slope it had, which is surer.
    slopeSeeded_ = true;
    const double spread = fitCount_ * fitXX_ - fitX_ * fitX_;
    // A uniform spread of deliveries over S seconds: n²·S²/12.
    if (fitCount_ >= 3 && spread >= fitCount_ * fitCount_ * firstFitSeconds * firstFitSeconds / 12) {
      const double c = (fitCount_ * fitXY_ - fitX_ * fitY_) / spread;
      const double a = (fitY_ - c * fitX_) / fitCount_;
      const double lastSince = static_cast<double>(lineFrames_ - lineStart_) * linePeriod_;
      const double period =
          std::clamp(linePeriod_ * (1 + c), 1 / (rate_ * (1 + maxSteer)), 1 / (rate_ * (1 - maxSteer)));
      lineAt_ = fitFirst_ + a + lastSince * period / linePeriod_;
      linePeriod_ = period;
      fastUntil_ = received_ + static_cast<std::uint64_t>(youngSlopeSeconds * rate_);
    }
  }
  const double predicted = lineAt_ + static_cast<double>(received_ - lineFrames_) * linePeriod_;
  const double late = arrived - predicted;
  if (late < -lineJumpSeconds) {
    startLine();
  } else if (late > lineJumpSeconds) {
    if (!lateSince_) {
      lateSince_ = arrived;
    } else if (arrived - *lateSince_ >= lateBelievedAfterSeconds) {
      startLine();
    }
  } else {
    const double since = static_cast<double>(received_ - lineStart_) * linePeriod_;
    const double age = since - lineSettleSeconds;
    if (age < 0) {
      // Where the arrivals lie on average so far, each counted back to
      // the line's first frame.
      settleSum_ += arrived - since;
      ++settleCount_;
      fit(since);
      lineAt_ = settleSum_ / settleCount_ + since;
    } else {
      const double share = static_cast<double>(frames) / (rate_ * std::min(lineSeconds, lineFirstSeconds + age / 4));
      lineAt_ = predicted + std::min(1.0, 2 * share) * late;
      if (clump < blockMarginSeconds) linePeriod_ = std::clamp(linePeriod_ + share * share / static_cast<double>(frames) * late,
                               1 / (rate_ * (1 + maxSteer)), 1 / (rate_ * (1 - maxSteer)));
    }
    lineFrames_ = received_;
    lateSince_.reset();
  }
}

void DriftFollower::join() {
  joined_ = true;
  undecided_ = false;
}

void DriftFollower::ended() {
  if (!undecided_) return;
  undecided_ = false;
  blocks_ = true;
  raiseTarget(static_cast<double>(clumpFrames_) / rate_ + blockMarginSeconds);
}

void DriftFollower::raiseTarget(double seconds) {
  target_ = std::clamp(seconds, target_, maxTarget_);
}

double DriftFollower::delayAt(double due) const {
  if (!lineSet_) return 0.0;
  const double newest = lineAt_ + static_cast<double>(received_ - lineFrames_) * linePeriod_;
  return due - newest + waitingFrames() * linePeriod_;
}

double DriftFollower::waitingFrames() const {
  return static_cast<double>(fifo_.frames()) + (static_cast<double>(history) - pos_);
}

std::size_t DriftFollower::resample(float* out, std::size_t count) {
  const std::size_t ch = fifo_.channels();
  const std::size_t avail = fifo_.frames();
  // Output j sits at pos_ + j * ratio_ and reads window frames k-1..k+2
  // (k its whole part); the window holds `history` frames and what is
  // popped, so k may reach avail + 1.
  std::size_t made = 0;
  while (made < count &&
         std::floor(pos_ + static_cast<double>(made) * ratio_) <= static_cast<double>(avail + 1)) {
    ++made;
  }
  if (made == 0) return 0;
  const double last = pos_ + static_cast<double>(made - 1) * ratio_;
  const auto lastWhole = static_cast<std::size_t>(std::floor(last));
  const std::size_t popped = lastWhole > 1 ? std::min(lastWhole - 1, avail) : 0;
  fifo_.pop(window_.data() + history * ch, popped);
  const float* w = window_.data();
  for (std::size_t j = 0; j < made; ++j) {
    const double x = pos_ + static_cast<double>(j) * ratio_;
    const auto k = static_cast<std::size_t>(x);
    const auto t = static_cast<float>(x - static_cast<double>(k));
    for (std::size_t c = 0; c < ch; ++c) {
      const float xm1 = w[(k - 1) * ch + c];
      const float x0 = w[k * ch + c];
      const float x1 = w[(k + 1) * ch + c];
      const float x2 = w[(k + 2) * ch + c];
      out[j * ch + c] =
          x0 + 0.5f * t *
                   (x1 - xm1 +
                    t * (2.0f * xm1 - 5.0f * x0 + 4.0f * x1 - x2 + t * (3.0f * (x0 - x1) + x2 - xm1)));
    }
  }
  // The newest `history` frames stay for the next pull.
  std::copy(window_.begin() + static_cast<std::ptrdiff_t>(popped * ch),
            window_.begin() + static_cast<std::ptrdiff_t>((popped + history) * ch), window_.begin());
  pos_ = pos_ + static_cast<double>(made) * ratio_ - static_cast<double>(popped);
  return made;
}

void DriftFollower::pull(float* out, std::size_t frames, double due, double cyclePace) {
  const std::size_t ch = fifo_.channels();
  frames = std::min(frames, maxPull_);
  const double dt = static_cast<double>(frames) / rate_;
  // How long ago the next frame to hand out came in, by the arrival line.
  auto delay = [&] { return delayAt(due); };
  // Enough for this pull at the fastest pace.
  const auto needed = static_cast<std::size_t>(static_cast<double>(frames) * (1 + maxSteer)) + history;
  auto dropOver = [&](double seconds) -> std::size_t {
    const auto excess = static_cast<std::size_t>(seconds * rate_);
    if (fifo_.frames() <= needed) return 0;
    const std::size_t dropped = std::min(excess, fifo_.frames() - needed);
    fifo_.drop(dropped);
    return dropped;
  };
  double d = delay();
  std::size_t pad = 0;  // silence before a stream first heard in this pull
  bool firstHeard = false;
  if (!primed_) {
    // A long first delivery: the live sound behind a backlog follows at
    // once; when nothing does for a moment, it is a source that posts in
    // blocks, heard no sooner than its blocks are long.
    if (undecided_ && due - pieceAt_ >= blockMarginSeconds) {
      undecided_ = false;
      blocks_ = true;
      raiseTarget(static_cast<double>(clumpFrames_) / rate_ + blockMarginSeconds);
    }
    // One on target part way through this pull starts there, after
    // silence: a pull later, what came before that would be cut.
    const double lead = target_ - d;
    if (undecided_ || heldBack_ || !lineSet_ || lead >= dt - 1e-9 || fifo_.frames() < needed) {
      // Due already, and too few for a pull (a few frames, then nothing
      // while our thread stalled and its cycles catch up in long steps):
      // waiting for more would have them heard as late as the next ones
      // come. What is older than the delay goes, as a backlog would.
      if (!undecided_ && !heldBack_ && lineSet_ && -lead > primeSlackSeconds && fifo_.frames() < needed) {
        const std::size_t stale = std::min(fifo_.frames(), static_cast<std::size_t>(-lead * rate_));
        fifo_.drop(stale);
        trimmed_ += stale;
        d = delay();
      }
      lastDelay_ = d;
      std::fill(out, out + frames * ch, 0.0f);
      return;
    }
    if (d > target_ + primeSlackSeconds) {
      trimmed_ += dropOver(d - target_);
      d = delay();
    }
    if (lead > 0) {
      pad = std::min(frames - 1, static_cast<std::size_t>(std::lround(lead * rate_)));
      d += static_cast<double>(pad) / rate_;
    }
    primed_ = true;
    heard_ = true;
    undecided_ = false;
    filtered_ = d - target_;
    // Out of silence there is no pitch to keep steady: it starts at the
    // cycles' pace at once, its device taken as nominal until its line
    // says otherwise. Slewed up to it from 1, a stream heard while the
    // cycles run off the system's clock would fall behind the others by
    // tens of milliseconds before it got there.
    firstHeard = true;
  } else if (d - target_ > realignSeconds) {
    realigned_ += dropOver(d - target_);
    ++realigns_;
    d = delay();
    filtered_ = d - target_;
  } else if (target_ - d > realignSeconds) {
    // The device paused: what it did not make is a hole of silence, heard
    // where it lies, not minutes of a lower pitch.
    ++realigns_;
    primed_ = false;
    lastDelay_ = d;
    std::fill(out, out + frames * ch, 0.0f);
    return;
  }
  lastDelay_ = d;
  const double error = d - target_;
  filtered_ += (error - filtered_) * dt / (smoothingSeconds + dt);
  const double slope = 1 / (linePeriod_ * rate_) - 1;
  const double age = std::max(0.0, static_cast<double>(received_ - lineStart_) / rate_ - lineSettleSeconds);
  const double doubt = youngSlopeDoubt * youngSlopeSeconds / (youngSlopeSeconds + age);
  const double pace = std::copysign(std::max(0.0, std::abs(slope) - doubt), slope);
  // The device's frames per frame of the cycles', and what is left of the
  // delay's error.
  const double wanted = 1.0 + std::clamp((1 + pace) / cyclePace - 1 + gain * filtered_, -maxSteer, maxSteer);
  const double slew = (received_ < fastUntil_ ? startSlewPerSecond : maxSlewPerSecond) * dt;
  if (firstHeard) ratio_ = std::clamp(1 / cyclePace, 1 - maxSteer, 1 + maxSteer);
  ratio_ = std::clamp(wanted, ratio_ - slew, ratio_ + slew);
  std::fill(out, out + pad * ch, 0.0f);
  const std::size_t made = pad + resample(out + pad * ch, frames - pad);
  if (made < frames) {
    std::fill(out + made * ch, out + frames * ch, 0.0f);
    ++underruns_;
    // It may come back from a pause: its arrivals start a new line.
    primed_ = false;
    lineSet_ = false;
  }
}

std::size_t DriftFollower::keptFrames() const {
  return primed_ || (lineSet_ && fifo_.frames() > history) ? fifo_.frames() : 0;
}

std::size_t DriftFollower::drainFrames(double due) const {
  if (keptFrames() == 0) return padFrames_;
  double wait = static_cast<double>(padFrames_);
  double held = waitingFrames();
  if (!primed_) {
    const double d = delayAt(due);
    if (d > target_) {
      held -= std::min((d - target_) * rate_, static_cast<double>(fifo_.frames() - history));
    } else {
      wait = (target_ - d) * rate_;
    }
  }
  return static_cast<std::size_t>(std::ceil(wait + std::max(0.0, held) / ratio_));
}

void DriftFollower::drain(float* out, std::size_t frames, double due) {
  const std::size_t ch = fifo_.channels();
  frames = std::min(frames, maxPull_);
  if (!primed_ && lineSet_ && fifo_.frames() > history) {
    // Not heard yet, it waited for its target (or for another stream of
    // its recording): what it holds goes out where it would have been
    // heard, after the silence it still waited out.
    // What came in longer ago than its delay goes, counted as a pull's
    // trim is: the stream ends before it would have been heard.
    const double d = delayAt(due);
    if (d > target_) {
      const std::size_t late = std::min(static_cast<std::size_t>((d - target_) * rate_), fifo_.frames() - history);
      fifo_.drop(late);
      trimmed_ += late;
    } else {
      padFrames_ = static_cast<std::size_t>((target_ - d) * rate_);
    }
    primed_ = true;
  }
  const std::size_t padded = std::min(padFrames_, frames);
  std::fill(out, out + padded * ch, 0.0f);
  padFrames_ -= padded;
  const std::size_t made = primed_ ? resample(out + padded * ch, frames - padded) : 0;
  std::fill(out + (padded + made) * ch, out + frames * ch, 0.0f);
}

}  // namespace quorbel::platform
