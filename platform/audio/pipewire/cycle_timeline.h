#pragma once

#include <cstdint>

namespace quorbel::platform {

// One graph cycle as the driver's clock tells it: when it started (the
// monotonic clock, in nanoseconds), how many frames it holds, and its rate
// as a fraction of a second per frame (1/48000).
struct GraphCycle {
  std::uint64_t nsec = 0;
  std::uint64_t duration = 0;
  std::uint32_t rateNum = 1;
  std::uint32_t rateDenom = 48000;
};

// Keeps a capture's timeline whole across the graph cycles it was not run
// for. A capture thread the machine does not schedule in time (a desktop
// that grants no real-time priority, a loaded machine) misses cycles: the
// graph goes on, their audio is gone, and the next cycle it is run for
// starts later than the last one ended. The frames of that gap, measured on
// the driver's clock, go into the recording as silence, so the file keeps
// wall time and both sides stay where they were.
class CycleTimeline {
 public:
  // Gaps longer than this are not cycles a busy machine made us miss but a
  // graph that stood still (its driver stopped, or the daemon was): nothing
  // was heard there to keep time for.
  static constexpr double maxGapSeconds = 8.0;

  // The frames missed between the last cycle seen and `cycle` (none for
  // the first one). Jitter of the driver's clock under half a cycle is no
  // gap.
  std::uint64_t missedBefore(const GraphCycle& cycle);

  // Whether `cycle` is the last one seen, run for again. A capture thread
  // that comes back from a stall can be run twice for the cycle it wakes
  // into; its frames are in the recording already and its ports have
  // nothing new, and handing out a cycle then would put a cycle's worth of
  // silence into both sides and make the file longer than the call.
  bool repeats(const GraphCycle& cycle) const { return seen_ && cycle.nsec == lastNsec_; }

  // Where a run again for `cycle` (the last one seen) hands out frames
  // that were not there before, the cycle they take: the one after the
  // frames handed out last. A driver that takes the graph over for a
  // moment (the default speaker switched, the call moved to it) can run
  // the sources twice in one of its cycles; their second frames follow the
  // first ones, and a third run's follow those.
  GraphCycle runAgain(const GraphCycle& cycle);

 private:
  bool seen_ = false;
  std::uint64_t lastNsec_ = 0;      // where the last cycle seen started
  std::uint64_t expectedNsec_ = 0;  // where the frames handed out last end
};

}  // namespace quorbel::platform
