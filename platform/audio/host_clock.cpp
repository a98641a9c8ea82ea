#include "platform/audio/host_clock.h"

#include <time.h>

namespace quorbel::platform {

std::uint64_t SystemHostClock::hostTime() const {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

SystemHostClock& SystemHostClock::shared() {
  // Never destroyed: threads of installed services still read it while the
  // process runs its exit handlers.
  static SystemHostClock* clock = new SystemHostClock();
  return *clock;
}

double secondsPerHostTick(HostClock::Timebase timebase) {
  if (timebase.denom == 0) return 1e-9;
  return static_cast<double>(timebase.numer) / static_cast<double>(timebase.denom) / 1e9;
}

}  // namespace quorbel::platform
