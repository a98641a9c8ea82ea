// The microphone's and the call's halves of a cycle, from two nodes, joined
// into the cycles handed out: each case the halves in the order they came,
// and what went out.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio/pipewire/cycle_pair.h"

namespace quorbel::platform {
namespace {

constexpr std::uint64_t cycleNanos = 21'333'333;

struct Arrival {
  CyclePair::Half half;
  std::uint64_t cycle;  // its number
};

struct PairCase {
  std::string name;
  bool wantsMic;
  bool wantsTap;
  std::vector<Arrival> arrivals;
  // Each cycle handed out: its number, then "m" and "t" for the halves it
  // held ("-" for one that never came); the last one waiting is left out.
  std::vector<std::string> out;
};

std::string outText(const CyclePair& pair) {
  return std::to_string(pair.cycle().nsec / cycleNanos) + (pair.has(CyclePair::mic) ? "m" : "-") +
         (pair.has(CyclePair::tap) ? "t" : "-");
}

class CyclePairCases : public ::testing::TestWithParam<PairCase> {};

TEST_P(CyclePairCases, HandsOutEachCycleOnceWithTheHalvesThatCame) {
  const PairCase& c = GetParam();
  CyclePair pair(c.wantsMic, c.wantsTap);
  std::vector<std::string> out;
  for (const Arrival& arrival : c.arrivals) {
    const GraphCycle cycle{arrival.cycle * cycleNanos, 1024, 1, 48000};
    if (pair.supersededBy(cycle)) {
      out.push_back(outText(pair));
      pair.clear();
    }
    if (pair.keep(arrival.half, cycle)) {
      out.push_back(outText(pair));
      pair.clear();
    }
  }
  EXPECT_EQ(out, c.out);
}

constexpr CyclePair::Half Mic = CyclePair::mic;
constexpr CyclePair::Half Call = CyclePair::tap;

INSTANTIATE_TEST_SUITE_P(
    Halves, CyclePairCases,
    ::testing::Values(
        PairCase{"both_every_cycle", true, true, {{Mic, 0}, {Call, 0}, {Call, 1}, {Mic, 1}}, {"0mt", "1mt"}},
        // The call app was not run for cycles 1 and 2: the microphone's go
        // out alone, each in its place.
        PairCase{"a_late_call_app",
                 true,
                 true,
                 {{Mic, 0}, {Call, 0}, {Mic, 1}, {Mic, 2}, {Mic, 3}, {Call, 3}},
                 {"0mt", "1m-", "2m-", "3mt"}},
        PairCase{"a_late_microphone",
                 true,
                 true,
                 {{Call, 0}, {Mic, 0}, {Call, 1}, {Call, 2}, {Mic, 2}},
                 {"0mt", "1-t", "2mt"}},
        // Neither was run for cycle 1: the timeline keeps its time.
        PairCase{"a_cycle_nobody_ran", true, true, {{Mic, 0}, {Call, 0}, {Call, 2}, {Mic, 2}}, {"0mt", "2mt"}},
        PairCase{"no_microphone", false, true, {{Call, 0}, {Call, 1}}, {"0-t", "1-t"}},
        PairCase{"no_call", true, false, {{Mic, 0}, {Mic, 1}}, {"0m-", "1m-"}}),
    [](const ::testing::TestParamInfo<PairCase>& param) { return param.param.name; });

}  // namespace
}  // namespace quorbel::platform
