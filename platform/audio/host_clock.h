#pragma once

#include <cstdint>

namespace quorbel::platform {

// The host clock that stamps audio cycles: monotonic ticks and the ratio
// that turns them into nanoseconds.
class HostClock {
 public:
  struct Timebase {
    std::uint32_t numer = 1;
    std::uint32_t denom = 1;
  };

  virtual ~HostClock() = default;
  virtual std::uint64_t hostTime() const = 0;
  virtual Timebase timebase() const = 0;
};

// The machine's monotonic clock in nanoseconds.
class SystemHostClock final : public HostClock {
 public:
  std::uint64_t hostTime() const override;
  Timebase timebase() const override { return {1, 1}; }
  static SystemHostClock& shared();
};

// Seconds per tick of a timebase; 1e-9 when the timebase is degenerate.
double secondsPerHostTick(HostClock::Timebase timebase);

}  // namespace quorbel::platform
