#pragma once

// Speech-like loudness for the test clients: syllables of 0.25 s (loud in
// the middle, a dip between them) in phrases that take turns. Side 0 talks
// in the first half of every 3 s of wall time, side 1 in the second, so two
// processes that each use one side hold a conversation.
#include <time.h>

#include <cmath>

namespace quorbel::test {

inline double talkGain(int side) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double t = static_cast<double>(now.tv_sec % 3600) + static_cast<double>(now.tv_nsec) / 1e9;
  const double inTurn = std::fmod(t, 3.0) - (side == 0 ? 0.0 : 1.5);
  if (inTurn < 0.0 || inTurn >= 1.3) return 0.0;
  const double envelope = std::sin(M_PI * std::fmod(inTurn, 0.25) / 0.25);
  return envelope * envelope;
}

}  // namespace quorbel::test
