#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace quorbel::platform {

// Probes of the process's own memory. Both are synchronous, take no lock and
// may be called from any thread.
namespace ProcessMemory {

struct Snapshot {
  std::uint64_t footprint = 0;    // resident memory charged to the process now, bytes
  std::int64_t lifetimePeak = 0;  // the highest resident size so far, bytes
};

struct Relief {
  std::int64_t freedBytes = 0;  // how far the resident size fell, never negative
  double ms = 0;                // how long the allocator took
};

// From /proc/self/status (VmRSS, VmHWM); nothing when it cannot be read.
std::optional<Snapshot> snapshot();

// Reads the resident-size fields of a status text; exposed for tests.
std::optional<Snapshot> parseStatus(std::string_view status);

// Asks the allocator to return free memory to the system, timed on a clock
// that keeps counting through sleep. The freed figure is the resident size
// before minus after, as the allocator itself does not say.
Relief relieve();

// What `relieve` measures with, so that its arithmetic can be checked.
struct ReliefProbes {
  std::function<std::optional<Snapshot>()> snapshot;
  std::function<void()> trim;
  std::function<double()> clockMs;
};
Relief relieve(const ReliefProbes& probes);

}  // namespace ProcessMemory

}  // namespace quorbel::platform
