#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

#include "platform/runloop/scheduler.h"

namespace quorbel::platform {

// Brings a lost connection back: after `lost()`, tries on its queue after
// growing pauses (half a second, then doubling up to five seconds, and every
// five seconds after that) until one try succeeds. A daemon that restarts
// is back within a second; one that stays away costs a try every five
// seconds. Safe from any thread; tries never overlap.
class Reconnector {
 public:
  // `attempt` runs on `queue` and says whether the connection is back.
  Reconnector(Scheduler& queue, std::function<bool()> attempt);
  ~Reconnector();
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  // The connection went away: starts trying, unless already trying.
  void lost();
  // No more tries, now or later.
  void stop();
  bool trying() const;

  // The pause before try number `index` (from 0) of one outage.
  static double pauseBefore(std::size_t index);

 private:
  void scheduleLocked();
  void tryOnce();

  Scheduler& queue_;
  std::function<bool()> attempt_;
  mutable std::mutex mutex_;
  bool trying_ = false;
  bool stopped_ = false;
  bool inTry_ = false;
  bool lostDuringTry_ = false;
  std::size_t tries_ = 0;
  TimerHandle timer_;
};

}  // namespace quorbel::platform
