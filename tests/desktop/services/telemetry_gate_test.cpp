#include "desktop/services/telemetry_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorbel {
namespace {

struct Step {
  double at;         // seconds of the monotonic clock
  const char* key;
  double interval;
  bool ok;
  int suppressed;
};

struct GateCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(TelemetryGateTest, LetsAKeyThroughOncePerIntervalAndCountsWhatItHeld) {
  const GateCase cases[] = {
      {"first report passes",
       {{0, "op:a:", 60, true, 0}}},
      {"repeats inside the window are held and counted on the next pass",
       {{0, "op:a:", 60, true, 0},
        {1, "op:a:", 60, false, 0},
        {30, "op:a:", 60, false, 0},
        {60, "op:a:", 60, true, 2},
        {61, "op:a:", 60, false, 0},
        {200, "op:a:", 60, true, 1}}},
      {"exactly one interval later passes",
       {{0, "op:a:", 60, true, 0}, {59.999, "op:a:", 60, false, 0}, {60.0, "op:a:", 60, true, 1}}},
      {"dedups are separate keys",
       {{0, "op:a:x", 60, true, 0}, {0, "op:a:y", 60, true, 0}, {1, "op:a:x", 60, false, 0}}},
      {"breadcrumbs use ten seconds",
       {{0, "crumb:c:m", 10, true, 0}, {5, "crumb:c:m", 10, false, 0}, {10, "crumb:c:m", 10, true, 1}}},
      {"held count survives the sweep of other keys",
       {{0, "op:a:", 60, true, 0},
        {1, "op:a:", 60, false, 0},
        {0 + 3600, "op:b:", 60, true, 0},
        {0 + 7200, "op:a:", 60, true, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TelemetryGate gate;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(std::string(s.key) + " at " + std::to_string(s.at));
      const auto r = gate.allow(s.key, s.interval, s.at);
      EXPECT_EQ(r.ok, s.ok);
      EXPECT_EQ(r.suppressed, s.suppressed);
    }
  }
}

TEST(TelemetryGateTest, ForgetsKeysWhoseWindowPassedSoChangingKeysStayBounded) {
  TelemetryGate gate;
  // A week of one distinct key a second, as a breadcrumb carrying a counter
  // would make.
  double now = 0;
  std::size_t largest = 0;
  for (int i = 0; i < 7 * 24 * 3600; i += 7) {
    now = i;
    gate.allow("crumb:poll:tick " + std::to_string(i), 10, now);
    largest = std::max(largest, gate.size());
  }
  EXPECT_LT(largest, 100u);
}

TEST(TelemetryGateTest, HeldCountIsDroppedOnlyAfterADayOfSilence) {
  TelemetryGate gate;
  gate.allow("op:a:", 60, 0);
  gate.allow("op:a:", 60, 1);  // held
  // Other traffic keeps the sweep running.
  for (double t = 60; t < TelemetryGate::kHeldCountLifetime + 200; t += 60) gate.allow("op:b:", 60, t);
  EXPECT_EQ(gate.size(), 1u);
  const auto r = gate.allow("op:a:", 60, TelemetryGate::kHeldCountLifetime + 300);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.suppressed, 0);
}

}  // namespace
}  // namespace quorbel
