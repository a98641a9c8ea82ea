#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace quorbel::platform {

// Where logic reads the time. Uptime is monotonic and never goes back; wall
// time is what a person's calendar says and may jump.
class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // Seconds since an arbitrary fixed point, monotonic; stands still while
  // the machine sleeps.
  virtual double uptime() const = 0;
  virtual WallTime now() const = 0;
  // Seconds since boot, monotonic and counting time asleep too: for ages
  // that a suspend must not stretch. Clocks that cannot tell answer uptime.
  virtual double sinceBoot() const { return uptime(); }
};

class SystemClock final : public Clock {
 public:
  double uptime() const override;
  WallTime now() const override;
  double sinceBoot() const override;

  // One shared instance: the clock has no state of its own.
  static SystemClock& shared();
};

// Virtual time for tests: moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double uptime = 1000.0,
                       WallTime now = WallTime(std::chrono::seconds(1'800'000'000)));

  double uptime() const override;
  WallTime now() const override;
  double sinceBoot() const override;

  // Moves uptime, boot time and wall time forward by the same amount. Time
  // is kept in whole nanoseconds so that repeated steps add up exactly.
  void advance(double seconds);
  void advanceNanos(std::int64_t nanos);
  std::int64_t uptimeNanos() const;

  static std::int64_t toNanos(double seconds);
  // Steps wall time alone, as a user changing the system clock would.
  void setWallTime(WallTime now);
  // The machine sleeps for `seconds`: wall and boot time move on, uptime
  // stands still. No timer fires for it.
  void sleep(double seconds);

 private:
  mutable std::mutex mutex_;
  std::int64_t uptimeNanos_;
  std::int64_t bootNanos_;
  WallTime now_;
};

}  // namespace quorbel::platform
