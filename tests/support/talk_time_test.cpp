// The talking clients' time on the paces servers take their samples at: the
// syllables stay whole however the chunks come, and the phrases stay at
// their wall-clock places (up to the buffer the client filled at its start)
// once a real wait is over.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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

struct PaceCase {
  std::string name;
  int side;
  Pace pace;
  std::size_t chunks;
  int steps;            // times the talk time may step
  double aheadOfWall;   // how far the talk time runs ahead of the wall at the end
};

class TalkTimeCases : public ::testing::TestWithParam<PaceCase> {};

TEST_P(TalkTimeCases, KeepsSyllablesWholeAndPhrasesInPlace) {
  const PaceCase& c = GetParam();
  TalkTime time(c.side);
  double expected = -1;
  int steps = 0;
  double lastStart = 0;
  double lastWall = 0;
  std::string cut;
  for (std::size_t k = 0; k < c.chunks; ++k) {
    const double wall = c.pace(k);
    const double start = time.next(chunk, feedRate, wall);
    if (expected >= 0 && std::fabs(start - expected) > 1e-9) {
      ++steps;
      // Silent where the samples would have gone on and where they go on.
      for (double t : {expected, expected + chunkSeconds, start, start + chunkSeconds}) {
        if (cut.empty() && talkGainAt(c.side, t) != 0.0) {
          cut = "a step at wall " + std::to_string(wall) + " s cuts a syllable at " +
                std::to_string(t);
        }
      }
    }
    expected = start + chunkSeconds;
    lastStart = start;
    lastWall = wall;
  }
  EXPECT_EQ(cut, "");
  EXPECT_EQ(steps, c.steps);
  EXPECT_NEAR(lastStart - lastWall, c.aheadOfWall, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Paces, TalkTimeCases,
    ::testing::Values(
        PaceCase{"steady", 1, steady, 3000, 0, 0.0},
        // A microphone taken from the start: its pipe never fills.
        PaceCase{"page_bursts", 1, [](std::size_t k) { return pageBursts(k, 100.0); }, 3000, 0, 0.0},
        // The feed ran 3 s before the server first read the microphone: the
        // pipe filled in 0.68 s and the writer waited; then it goes on at
        // the reader's pace, the pipe full, a page at a time.
        PaceCase{"opened_late", 1,
             [](std::size_t k) {
               return k < 68 ? steady(k) : pageBursts(k - 68, 103.0);
             },
             3000, 1, 0.0},
        // A player whose server took its first two seconds at once.
        PaceCase{"buffer_filled_at_start", 0,
             [](std::size_t k) { return k < 200 ? 100.0 : steady(k - 200); }, 3000, 0, 2.0},
        // Half a second nobody ran the client, in the middle of a phrase.
        PaceCase{"stall_in_a_phrase", 0,
             [](std::size_t k) { return steady(k) + (k >= 1060 ? 0.5 : 0.0); }, 3000, 1, 0.0}),
    [](const ::testing::TestParamInfo<PaceCase>& named) { return named.param.name; });

}  // namespace
}  // namespace quorbel::test
