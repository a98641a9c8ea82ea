#include "platform/runloop/manual_loop.h"

#include <algorithm>

namespace quorbel::platform {

ManualLoop::ManualLoop(ManualClock& clock) : clock_(clock) {}

TimerHandle ManualLoop::schedule(std::int64_t due, std::int64_t interval, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(Key{due, sequence_++}, Entry{std::move(task), cancelled, interval});
  }
  posted_.notify_all();
  return TimerHandle(cancelled);
}

void ManualLoop::post(Task task) { schedule(clock_.uptimeNanos(), 0, std::move(task)); }

TimerHandle ManualLoop::after(double seconds, Task task) {
  return schedule(clock_.uptimeNanos() + ManualClock::toNanos(std::max(0.0, seconds)), 0,
                  std::move(task));
}

TimerHandle ManualLoop::repeating(double interval, Task task) {
  // A zero interval would make `advance` spin forever at one instant.
  const std::int64_t step = std::max<std::int64_t>(ManualClock::toNanos(interval), 1000);
  return schedule(clock_.uptimeNanos() + step, step, std::move(task));
}

bool ManualLoop::runNextDue(std::int64_t limit) {
  Entry entry;
  std::int64_t due = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second.cancelled->load()) {
        it = timers_.erase(it);
        continue;
      }
      if (it->first.first > limit) return false;
      due = it->first.first;
      entry = std::move(it->second);
      timers_.erase(it);
      break;
    }
    if (!entry.task) return false;
  }
  const std::int64_t lag = due - clock_.uptimeNanos();
  if (lag > 0) clock_.advanceNanos(lag);
  if (entry.interval > 0) {
    // Reschedule before running so the task may cancel its own handle.
    std::lock_guard lock(mutex_);
    timers_.emplace(Key{due + entry.interval, sequence_++},
                    Entry{entry.task, entry.cancelled, entry.interval});
  }
  entry.task();
  return true;
}

std::size_t ManualLoop::advance(double seconds) {
  const std::int64_t target = clock_.uptimeNanos() + ManualClock::toNanos(std::max(0.0, seconds));
  std::size_t ran = 0;
  while (runNextDue(target)) ++ran;
  const std::int64_t rest = target - clock_.uptimeNanos();
  if (rest > 0) clock_.advanceNanos(rest);
  return ran;
}

bool ManualLoop::runUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds realLimit) {
  const auto deadline = std::chrono::steady_clock::now() + realLimit;
  while (true) {
    runPending();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    const bool somethingDue = posted_.wait_until(lock, deadline, [&] {
      return std::any_of(timers_.begin(), timers_.end(), [&](const auto& kv) {
        return !kv.second.cancelled->load() && kv.first.first <= clock_.uptimeNanos();
      });
    });
    if (!somethingDue) {
      lock.unlock();
      runPending();
      return done();
    }
  }
}

std::size_t ManualLoop::pendingCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(timers_.begin(), timers_.end(), [](const auto& kv) {
    return !kv.second.cancelled->load();
  }));
}

}  // namespace quorbel::platform
