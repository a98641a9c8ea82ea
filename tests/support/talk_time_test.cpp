// The talking clients' time on the paces servers take their samples at: the
// syllables stay whole however the chunks come, no silence grows longer
// than a pause, and the phrases return to their wall-clock places (up to
// the buffer the client filled at its start) once a real wait is over.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/talk_pattern.h"

namespace quorbel::test {
namespace {

constexpr double feedRate = 48000;
constexpr std::size_t chunk = 480;  // 10 ms, as the microphone's feed makes them
constexpr double chunkSeconds = chunk / feedRate;
// A pipe's room comes back a page (4096 bytes, 2048 samples of 16 bits) at
// a time: four chunks go at once, then the writer waits 42.7 ms.
constexpr double pageSeconds = 2048 / feedRate;

// The wall time (seconds) at which the client asks for the time of chunk k.
using Pace = std::function<double(std::size_t k)>;

double steady(std::size_t k) { return 100.0 + static_cast<double>(k) * chunkSeconds; }

// Chunk k is made once the room for chunk k-1 came, `from` on.
double pageBursts(std::size_t k, double from) {
  if (k == 0) return from;
  const auto bytes = static_cast<double>(k * chunk * 2);
  return from + std::ceil(bytes / 4096.0) * pageSeconds;
}

// Where `t` falls in `side`'s turn of three seconds, its phrase first.
double inTurn(int side, double t) {
  return std::fmod(std::fmod(t - (side == 0 ? 0.0 : 1.5), 3.0) + 3.0, 3.0);
}

struct PaceCase {
  std::string name;
  int side;
  Pace pace;
  std::size_t chunks;
  bool stalls;         // whether the talk time must step to catch up
  double aheadOfWall;  // how far the talk time runs ahead of the wall at the end
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

class TalkTimeCases : public ::testing::TestWithParam<PaceCase> {};

TEST_P(TalkTimeCases, KeepsSyllablesWholeAndPhrasesInPlace) {
  const PaceCase& c = GetParam();
  TalkTime time(c.side);
  double expected = -1;
  int steps = 0;
  double lastStart = 0;
  double lastWall = 0;
  std::string wrong;
  for (std::size_t k = 0; k < c.chunks; ++k) {
    const double wall = c.pace(k);
    const double start = time.next(chunk, feedRate, wall);
    if (expected >= 0 && std::fabs(start - expected) > 1e-9) {
      ++steps;
      // Forward inside one pause: the side is silent where the samples
      // would have gone on and where they go on, and the pause only
      // shortens.
      const double from = inTurn(c.side, expected);
      const bool inOnePause = from >= talkPhraseSeconds && start > expected &&
                              from + (start - expected) + chunkSeconds <= 3.0 + 1e-9;
      if (wrong.empty() && !inOnePause) {
        wrong = "a step at wall " + std::to_string(wall) + " s from " + std::to_string(expected) +
                " to " + std::to_string(start);
      }
    }
    expected = start + chunkSeconds;
    lastStart = start;
    lastWall = wall;
  }
  EXPECT_EQ(wrong, "");
  if (c.stalls) {
    EXPECT_GT(steps, 0);
  } else {
    EXPECT_EQ(steps, 0);
  }
  EXPECT_NEAR(lastStart - lastWall, c.aheadOfWall, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Paces, TalkTimeCases,
    ::testing::Values(
        PaceCase{"steady", 1, steady, 3000, false, 0.0},
        // A microphone taken from the start: its pipe never fills.
        PaceCase{"page_bursts", 1, [](std::size_t k) { return pageBursts(k, 100.0); }, 3000, false,
                 0.0},
        // A loaded server that reads a page 80 ms late now and then, and
        // the next on time.
        PaceCase{"late_reads_paid_back", 1,
                 [](std::size_t k) {
                   const double late = (k * chunk * 2 / 4096) % 50 == 25 ? 0.08 : 0.0;
                   return pageBursts(k, 100.0) + late;
                 },
                 3000, false, 0.0},
        // The feed ran 3 s before the server first read the microphone: the
        // pipe filled in 0.68 s and the writer waited; then it goes on at
        // the reader's pace, the pipe full, a page at a time.
        PaceCase{"opened_late", 1,
                 [](std::size_t k) { return k < 68 ? steady(k) : pageBursts(k - 68, 103.0); }, 3000,
                 true, 0.0},
        // A player whose server took its first two seconds at once.
        PaceCase{"buffer_filled_at_start", 0,
                 [](std::size_t k) { return k < 200 ? 100.0 : steady(k - 200); }, 3000, false, 2.0},
        // Half a second nobody ran the client, in the middle of a phrase.
        PaceCase{"stall_in_a_phrase", 0,
                 [](std::size_t k) { return steady(k) + (k >= 1060 ? 0.5 : 0.0); }, 3000, true,
                 0.0},
        // Longer than a pause can take back at once.
        PaceCase{"long_stall", 0, [](std::size_t k) { return steady(k) + (k >= 1060 ? 2.5 : 0.0); },
                 3000, true, 0.0}),
    [](const ::testing::TestParamInfo<PaceCase>& named) { return named.param.name; });

}  // namespace
}  // namespace quorbel::test
