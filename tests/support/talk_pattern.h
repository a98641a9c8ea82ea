#pragma once

// Speech-like loudness for the test clients: syllables of 0.25 s (loud in
// the middle, silent between them) in phrases of five that take turns. Side
// 0 talks in the first half of every 3 s of wall time, side 1 in the
// second, so two processes that each use one side hold a conversation.
// A phrase is whole syllables and the gain is taken for every sample, so a
// talking tone is the tone and two lines talkSyllableHz beside it, nothing
// else: a recording's roughness shows against it as against a steady tone.
#include <time.h>

#include <cmath>
#include <cstddef>

namespace quorbel::test {

inline constexpr double talkSyllableSeconds = 0.25;
inline constexpr double talkSyllableHz = 1.0 / talkSyllableSeconds;
inline constexpr double talkPhraseSeconds = 5 * talkSyllableSeconds;

// Seconds of wall time, for talkGainAt.
inline double talkClock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec % 3600) + static_cast<double>(now.tv_nsec) / 1e9;
}

inline double talkGainAt(int side, double t) {
  const double inTurn = std::fmod(t, 3.0) - (side == 0 ? 0.0 : 1.5);
  if (inTurn < 0.0 || inTurn >= talkPhraseSeconds) return 0.0;
  const double envelope = std::sin(M_PI * std::fmod(inTurn, talkSyllableSeconds) / talkSyllableSeconds);
  return envelope * envelope;
}

inline double talkGain(int side) { return talkGainAt(side, talkClock()); }

// The talk pattern's time for a client that makes its samples in chunks:
// it goes on with the samples, so that the swings have no steps where a
// chunk was made a little early or late, and goes back to the wall clock
// when the time since the last chunk strays from that chunk's length by
// more than a stall's worth (the client not run, a server that took
// nothing for a while), so the phrases stay at their wall-clock places.
class TalkTime {
 public:
  // The time of the first of `frames` samples at `rate` about to be made.
  double next(std::size_t frames, double rate) {
    const double wall = talkClock();
    if (at_ < 0 || std::fabs(wall - lastWall_ - lastSeconds_) > resyncSeconds) at_ = wall;
    const double start = at_;
    lastWall_ = wall;
    lastSeconds_ = static_cast<double>(frames) / rate;
    at_ += lastSeconds_;
    return start;
  }

 private:
  static constexpr double resyncSeconds = 0.03;
  double at_ = -1;
  double lastWall_ = 0;
  double lastSeconds_ = 0;
};

}  // namespace quorbel::test
