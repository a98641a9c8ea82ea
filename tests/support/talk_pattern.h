#pragma once

// Speech-like loudness for the test clients: syllables of 0.25 s (loud in
// the middle, silent between them) in phrases of five that take turns. Side
// 0 talks in the first half of every 3 s of wall time, side 1 in the
// second, so two processes that each use one side hold a conversation.
// A phrase is whole syllables and the gain is taken for every sample, so a
// talking tone is the tone and two lines talkSyllableHz beside it, nothing
// else: a recording's roughness shows against it as against a steady tone.
#include <time.h>

#include <algorithm>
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

// The talk pattern's time for a client that makes its samples in chunks
// (talking as `side`, see talkGainAt): it goes on with the samples, so that
// the swings have no steps where a chunk was made a little early or late.
// A client whose samples the server takes at its own pace is run in bursts
// (a microphone fed through a pipe the server empties a page at a time
// runs four chunks at once and then waits more than three chunks' time):
// that is no stall, and the time goes on. A wait the samples never made up
// for (the client not run, a server that took nothing for a while) is
// caught up, so that the phrases return to their wall-clock places, by
// shortening the pauses between phrases: no syllable is cut and no
// silence grows longer than a pause.
class TalkTime {
 public:
  explicit TalkTime(int side) : side_(side) {}

  // The time of the first of `frames` samples at `rate` about to be made.
  double next(std::size_t frames, double rate) { return next(frames, rate, talkClock()); }
  // The same at wall time `wall` (talkClock's seconds).
  double next(std::size_t frames, double rate, double wall) {
    const double seconds = static_cast<double>(frames) / rate;
    if (at_ < 0) {
      at_ = wall;
      owedSince_ = wall;
    } else {
      // How much longer than the samples made the wall clock ran; chunks
      // that come early pay back what a wait before them ran over.
      owed_ = std::max(0.0, owed_ + (wall - lastWall_) - lastSeconds_);
      if (owed_ <= stallSeconds) {
        owedSince_ = wall;
      } else if (wall - owedSince_ >= settleSeconds) {
        // Whole turns owed change nothing of where the phrases fall.
        owed_ = std::fmod(owed_, turnSeconds);
        const double step = std::min(owed_, pauseLeft(at_, seconds));
        at_ += step;
        owed_ -= step;
      }
    }
    const double start = at_;
    lastWall_ = wall;
    lastSeconds_ = seconds;
    at_ += seconds;
    return start;
  }

 private:
  static constexpr double turnSeconds = 3.0;
  // Less than a pause between phrases, more than the bursts of a client run
  // at a loaded server's pace; and how long a wait must stay unpaid to be
  // one.
  static constexpr double stallSeconds = 0.1;
  static constexpr double settleSeconds = 0.2;

  // How much of the side's pause is left after `seconds` from `t` (none
  // when it talks there).
  double pauseLeft(double t, double seconds) const {
    const double start = side_ == 0 ? 0.0 : 1.5;
    const double inTurn = std::fmod(std::fmod(t - start, turnSeconds) + turnSeconds, turnSeconds);
    if (inTurn < talkPhraseSeconds) return 0;
    return std::max(0.0, turnSeconds - inTurn - seconds);
  }

  int side_;
  double at_ = -1;
  double owed_ = 0;
  double owedSince_ = 0;
  double lastWall_ = 0;
  double lastSeconds_ = 0;
};

}  // namespace quorbel::test
