#include "platform/audio/pipewire/cycle_timeline.h"

#include <cmath>

namespace quorbel::platform {

namespace {

double rateOf(const GraphCycle& cycle) {
  return cycle.rateNum != 0 && cycle.rateDenom != 0
             ? static_cast<double>(cycle.rateDenom) / cycle.rateNum
             : 48000.0;
}

double nanosOf(const GraphCycle& cycle) {
  return static_cast<double>(cycle.duration) / rateOf(cycle) * 1e9;
}

}  // namespace

std::uint64_t CycleTimeline::missedBefore(const GraphCycle& cycle) {
  const double rate = rateOf(cycle);
  const double cycleNanos = nanosOf(cycle);
  const bool first = !seen_;
  const std::uint64_t expected = expectedNsec_;
  seen_ = true;
  lastNsec_ = cycle.nsec;
  expectedNsec_ = cycle.nsec + static_cast<std::uint64_t>(std::llround(cycleNanos));
  if (first || cycle.nsec <= expected) return 0;
  const auto late = static_cast<double>(cycle.nsec - expected);
  if (late < cycleNanos / 2 || late > maxGapSeconds * 1e9) return 0;
  return static_cast<std::uint64_t>(std::llround(late / 1e9 * rate));
}

GraphCycle CycleTimeline::runAgain(const GraphCycle& cycle) {
  GraphCycle next = cycle;
  next.nsec = expectedNsec_;
  expectedNsec_ += static_cast<std::uint64_t>(std::llround(nanosOf(cycle)));
  return next;
}

}  // namespace quorbel::platform
