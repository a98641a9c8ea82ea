// The frames of graph cycles a capture was not run for, from the driver's
// clock: each case a run of cycles and the gap found before each.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/pipewire/cycle_timeline.h"

namespace quorbel::platform {
namespace {

constexpr std::uint64_t ms = 1'000'000;

struct TimelineCase {
  std::string name;
  std::vector<GraphCycle> cycles;
  std::vector<std::uint64_t> missed;  // before each cycle
};

GraphCycle at(std::uint64_t nsec, std::uint64_t duration = 1024, std::uint32_t rate = 48000) {
  return {nsec, duration, 1, rate};
}

class CycleTimelineCases : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(CycleTimelineCases, FindsTheFramesMissed) {
  const TimelineCase& c = GetParam();
  CycleTimeline timeline;
  std::vector<std::uint64_t> found;
  for (const GraphCycle& cycle : c.cycles) found.push_back(timeline.missedBefore(cycle));
  EXPECT_EQ(found, c.missed);
}

// 1024 frames at 48 kHz last 21.333 ms.
INSTANTIATE_TEST_SUITE_P(
    Cycles, CycleTimelineCases,
    ::testing::Values(
        TimelineCase{"every_cycle_run", {at(0), at(21'333'333), at(42'666'667)}, {0, 0, 0}},
        TimelineCase{"a_clock_that_jitters_is_no_gap",
                     {at(100 * ms), at(100 * ms + 21'333'333 + 5 * ms), at(100 * ms + 42 * ms)},
                     {0, 0, 0}},
        // Two cycles run without us: their 2048 frames come back as silence.
        TimelineCase{"two_cycles_missed", {at(0), at(21'333'333), at(85'333'333)}, {0, 0, 2048}},
        // Left unscheduled for 300 ms: the rest of the time to the cycle.
        TimelineCase{"a_long_stall", {at(0), at(321'333'333)}, {0, 14400}},
        // A driver that changed its quantum: the last cycle's length counts.
        TimelineCase{"after_a_quantum_change",
                     {at(0, 256), at(5'333'333, 2048), at(5'333'333 + 42'666'667 + 30 * ms, 2048)},
                     {0, 0, 1440}},
        // 44.1 kHz: 441 frames in 10 ms.
        TimelineCase{"at_another_rate",
                     {at(0, 441, 44100), at(10 * ms, 441, 44100), at(30 * ms, 441, 44100)},
                     {0, 0, 441}},
        // The graph stood still (its driver, or the daemon): not ours to fill.
        TimelineCase{"a_graph_that_stood_still", {at(0), at(9'000 * ms)}, {0, 0}},
        TimelineCase{"a_clock_that_went_back", {at(500 * ms), at(100 * ms), at(121'333'333)},
                     {0, 0, 0}}),
    [](const ::testing::TestParamInfo<TimelineCase>& param) { return param.param.name; });

// A cycle run for twice is told apart from the next one and from a clock
// that went back; the answer is about the last cycle seen, before it is
// counted.
TEST(CycleTimeline, TellsACycleRunForAgain) {
  struct Step {
    GraphCycle cycle;
    bool repeat;
  };
  const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
      {"the_same_cycle_twice", {{at(0), false}, {at(21'333'333), false}, {at(21'333'333), true}}},
      {"after_a_stall", {{at(0), false}, {at(106'666'667), false}, {at(106'666'667), true},
                         {at(128'000'000), false}}},
      {"the_first_cycle", {{at(0), false}}},
      {"a_clock_that_went_back", {{at(500 * ms), false}, {at(100 * ms), false}}},
  };
  for (const auto& [name, steps] : cases) {
    CycleTimeline timeline;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(timeline.repeats(steps[i].cycle), steps[i].repeat) << name << ", cycle " << i;
      if (!steps[i].repeat) timeline.missedBefore(steps[i].cycle);
    }
  }
}

// New frames from a run again for the last cycle (a driver that took the
// graph over for a moment ran the sources twice) take the cycles after it;
// the driver's next cycle, which began before those would end, is no gap,
// and one that began later still is measured from where they end.
TEST(CycleTimeline, NewFramesOfACycleRunForAgainFollowItsOwn) {
  CycleTimeline timeline;
  timeline.missedBefore(at(0));
  timeline.missedBefore(at(21'333'333));
  ASSERT_TRUE(timeline.repeats(at(21'333'333)));
  EXPECT_EQ(timeline.runAgain(at(21'333'333)).nsec, 42'666'666u);
  // A third run is still one for the same cycle, and its frames come next.
  EXPECT_TRUE(timeline.repeats(at(21'333'333)));
  EXPECT_EQ(timeline.runAgain(at(21'333'333)).nsec, 63'999'999u);
  EXPECT_EQ(timeline.missedBefore(at(46 * ms)), 0u);

  CycleTimeline later;
  later.missedBefore(at(0));
  EXPECT_EQ(later.runAgain(at(0)).nsec, 21'333'333u);
  // 80 ms: 37.3 ms after the frames handed out end, 1792 frames.
  EXPECT_EQ(later.missedBefore(at(80 * ms)), 1792u);
}

}  // namespace
}  // namespace quorbel::platform
