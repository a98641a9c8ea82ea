#include "platform/runloop/clock.h"

#include <cmath>

namespace quorbel::platform {

double SystemClock::uptime() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Clock::WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

SystemClock& SystemClock::shared() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(double uptime, WallTime now)
    : uptimeNanos_(toNanos(uptime)), now_(now) {}

std::int64_t ManualClock::toNanos(double seconds) { return std::llround(seconds * 1e9); }

double ManualClock::uptime() const {
  std::lock_guard lock(mutex_);
  return static_cast<double>(uptimeNanos_) / 1e9;
}

std::int64_t ManualClock::uptimeNanos() const {
  std::lock_guard lock(mutex_);
  return uptimeNanos_;
}

Clock::WallTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::advance(double seconds) { advanceNanos(toNanos(seconds)); }

void ManualClock::advanceNanos(std::int64_t nanos) {
  std::lock_guard lock(mutex_);
  uptimeNanos_ += nanos;
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(nanos));
}

void ManualClock::setWallTime(WallTime now) {
  std::lock_guard lock(mutex_);
  now_ = now;
}

}  // namespace quorbel::platform
