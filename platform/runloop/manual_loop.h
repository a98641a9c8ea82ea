#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/runloop/clock.h"
#include "platform/runloop/scheduler.h"

namespace quorbel::platform {

// A main loop in virtual time. Nothing runs until the test says so:
// `advance` moves the clock and runs every task that falls due, in due order,
// including tasks that tasks schedule along the way. Posting is safe from any
// thread, so real worker threads can hand results back to it.
class ManualLoop final : public MainLoop {
 public:
  explicit ManualLoop(ManualClock& clock);

  void post(Task task) override;
  TimerHandle after(double seconds, Task task) override;
  TimerHandle repeating(double interval, Task task) override;

  // Runs what is due now, then moves time forward `seconds`, running each
  // timer at its own due time. Returns the number of tasks run.
  std::size_t advance(double seconds);
  // Runs what is due now without moving time.
  std::size_t runPending() { return advance(0); }

  // Runs due tasks, waiting (without moving virtual time) for tasks posted
  // by other threads, until `done` holds or `realLimit` of real time passes.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds realLimit = std::chrono::seconds(10));

  // Tasks scheduled and neither run nor cancelled.
  std::size_t pendingCount() const;
  ManualClock& clock() { return clock_; }

 private:
  struct Entry {
    Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::int64_t interval;  // nanoseconds; 0 for one-shot work
  };
  using Key = std::pair<std::int64_t, std::uint64_t>;  // due (ns), order of scheduling

  TimerHandle schedule(std::int64_t due, std::int64_t interval, Task task);
  bool runNextDue(std::int64_t limit);

  ManualClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::map<Key, Entry> timers_;
  std::uint64_t sequence_ = 0;
};

// A serial queue that shares a ManualLoop's virtual time: its work runs on
// the test's thread when the loop advances. `sync` runs the task at once,
// which is what a drained serial queue would do.
class ManualQueue final : public SerialQueue {
 public:
  explicit ManualQueue(ManualLoop& loop) : loop_(loop) {}

  void post(Task task) override { loop_.post(std::move(task)); }
  TimerHandle after(double seconds, Task task) override {
    return loop_.after(seconds, std::move(task));
  }
  TimerHandle repeating(double interval, Task task) override {
    return loop_.repeating(interval, std::move(task));
  }
  void sync(Task task) override { task(); }

 private:
  ManualLoop& loop_;
};

}  // namespace quorbel::platform
