#include "talk/talk_meter.h"

#include <algorithm>
#include <cmath>

namespace quorbel::core {

namespace {

// Non-finite and negative levels are silence.
float clean(float level) noexcept {
  if (!std::isfinite(level) || level < 0.0f) return 0.0f;
  return level;
}

}  // namespace

bool TalkMeter::Track::feed(float level) noexcept {
  floor = level < floor ? level : std::min(floor * kFloorRise, level);

  std::copy(history.begin() + 1, history.end(), history.begin());
  history.back() = level;
  if (filled < kHistory) ++filled;
  if (filled < kHistory) return false;

  // The middle of seven windows under half the loudest window on each side
  // is the gap between two syllables.
  const float before = std::max({0.0f, history[0], history[1], history[2]});
  const float after = std::max({0.0f, history[4], history[5], history[6]});
  const float mid = history[3];
  return mid < 0.5f * before && mid < 0.5f * after;
}

bool TalkMeter::Track::isLoud(float level) const noexcept {
  return level > kLoudOverFloor * floor && level > kLoudMin;
}

void TalkMeter::push(float rawA, float rawB) noexcept {
  const std::uint32_t w = window_;
  const float a = clean(rawA);
  const float b = clean(rawB);

  const bool dipA = a_.feed(a);
  const bool dipB = b_.feed(b);
  const bool loudA = a_.isLoud(a);
  const bool loudB = b_.isLoud(b);

  // The lags work on cleaned levels: a single NaN from the capture would
  // otherwise poison the sums for the rest of the recording.
  std::copy_backward(bDelay_.begin(), bDelay_.end() - 1, bDelay_.end());
  bDelay_[0] = b;
  if (loudA && loudB) {
    const double da = a;
    for (std::uint32_t k = 0; k < kLags; ++k) {
      const double d = bDelay_[k];
      LagSums& lag = lags_[k];
      ++lag.n;
      lag.a += da;
      lag.b += d;
      lag.aa += da * da;
      lag.bb += d * d;
      lag.ab += da * d;
    }
  }

  advanceRun(a_, loudA, dipA, w, loudB, false);
  advanceRun(b_, loudB, dipB, w, loudA, true);

  ++window_;
  ++frames_;
}

void TalkMeter::advanceRun(Track& self, bool loud, bool dip, std::uint32_t w, bool otherLoud,
                           bool isB) noexcept {
  if (loud) {
    if (!self.active) {
      self.active = true;
      self.runStart = w;
      self.loud = 1;
      self.dips = 0;
      self.solo = 0;
    } else {
      ++self.loud;
    }
    self.lastLoud = w;
    if (dip) ++self.dips;
    if (isB && !otherLoud) ++self.solo;
    return;
  }
  if (!self.active) return;
  if (dip) ++self.dips;
  if (w - self.lastLoud > kRunHangover) {
    closeRun(self, isB ? a_ : b_, self.lastLoud + 1, isB);
  }
}

void TalkMeter::closeRun(Track& self, const Track& other, std::uint32_t end, bool weigh) noexcept {
  self.active = false;
  const std::uint32_t length = end - self.runStart;
  if (length < kMinRunWindows) return;
  if (static_cast<double>(self.dips) / (static_cast<double>(length) * kWindowSecs) < kMinDipsPerSec) {
    return;
  }
  if (other.hasLastRun && self.runStart >= other.lastRunEnd &&
      self.runStart - other.lastRunEnd <= kTurnGapWindows) {
    ++turns_;
  }
  self.speechWindows += length;
  if (weigh) {
    self.weighted += static_cast<double>(length) * static_cast<double>(self.solo) /
                     static_cast<double>(std::max<std::uint32_t>(1, self.loud));
  }
  self.hasLastRun = true;
  self.lastRunEnd = end;
}

void TalkMeter::pushInterleaved(std::span<const float> samples, std::uint32_t sampleRate) noexcept {
  const std::uint32_t perWindow = std::max<std::uint32_t>(1, sampleRate / 20);
  const std::size_t pairs = samples.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    const double sa = samples[2 * i];
    const double sb = samples[2 * i + 1];
    pendingA_ += sa * sa;
    pendingB_ += sb * sb;
    if (++pendingCount_ >= perWindow) {
      const double n = pendingCount_;
      push(static_cast<float>(std::sqrt(pendingA_ / n)), static_cast<float>(std::sqrt(pendingB_ / n)));
      pendingA_ = 0.0;
      pendingB_ = 0.0;
      pendingCount_ = 0;
    }
  }
}

void TalkMeter::pause() noexcept {
  if (a_.active) closeRun(a_, b_, a_.lastLoud + 1, false);
  if (b_.active) closeRun(b_, a_, b_.lastLoud + 1, true);
  a_.hasLastRun = false;
  b_.hasLastRun = false;
}

bool TalkMeter::echoDetected() const noexcept {
  for (const LagSums& lag : lags_) {
    if (lag.n < kMinEchoWindows) continue;
    const double n = static_cast<double>(lag.n);
    const double varA = lag.aa - lag.a * lag.a / n;
    const double varB = lag.bb - lag.b * lag.b / n;
    if (!(varA > 0.0) || !(varB > 0.0)) continue;
    const double r = (lag.ab - lag.a * lag.b / n) / std::sqrt(varA * varB);
    if (r >= kEchoCorrelation) return true;
  }
  return false;
}

TalkSummary TalkMeter::summary() noexcept {
  pause();
  TalkSummary s;
  s.echo = echoDetected();
  s.micSpeechSecs = static_cast<double>(a_.speechWindows) * kWindowSecs;
  s.sysSpeechSecs = s.echo ? static_cast<double>(b_.speechWindows) * kWindowSecs : b_.weighted * kWindowSecs;
  s.frames = frames_;
  s.turns = turns_;
  return s;
}

}  // namespace quorbel::core
