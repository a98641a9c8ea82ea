#include "platform/runloop/clock.h"

#include <time.h>

#include <cmath>

namespace quorbel::platform {

double SystemClock::uptime() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Clock::WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

double SystemClock::sinceBoot() const {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

SystemClock& SystemClock::shared() {
  // Never destroyed: threads of installed services still read it while the
  // process runs its exit handlers.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

ManualClock::ManualClock(double uptime, WallTime now)
    : uptimeNanos_(toNanos(uptime)), bootNanos_(uptimeNanos_), now_(now) {}

std::int64_t ManualClock::toNanos(double seconds) { return std::llround(seconds * 1e9); }

double ManualClock::uptime() const {
  std::lock_guard lock(mutex_);
  return static_cast<double>(uptimeNanos_) / 1e9;
}

std::int64_t ManualClock::uptimeNanos() const {
  std::lock_guard lock(mutex_);
  return uptimeNanos_;
}

double ManualClock::sinceBoot() const {
  std::lock_guard lock(mutex_);
  return static_cast<double>(bootNanos_) / 1e9;
}

Clock::WallTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::advance(double seconds) { advanceNanos(toNanos(seconds)); }

void ManualClock::advanceNanos(std::int64_t nanos) {
  std::lock_guard lock(mutex_);
  uptimeNanos_ += nanos;
  bootNanos_ += nanos;
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(nanos));
}

void ManualClock::setWallTime(WallTime now) {
  std::lock_guard lock(mutex_);
  now_ = now;
}

void ManualClock::sleep(double seconds) {
  const std::int64_t nanos = toNanos(seconds);
  std::lock_guard lock(mutex_);
  bootNanos_ += nanos;
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(nanos));
}

}  // namespace quorbel::platform
