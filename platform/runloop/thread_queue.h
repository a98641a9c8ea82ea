#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/runloop/scheduler.h"

namespace quorbel::platform {

// A serial queue on its own thread. Delays are measured on the steady clock.
//
// Destruction runs every task that is already due (so work handed over is not
// lost) and drops timers that are not yet due; it never waits for a delay.
class ThreadQueue final : public SerialQueue {
 public:
  explicit ThreadQueue(std::string name = "queue");
  ~ThreadQueue() override;

  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  void post(Task task) override;
  TimerHandle after(double seconds, Task task) override;
  TimerHandle repeating(double interval, Task task) override;
  // Runs `task` on the queue and waits for it. Called from the queue's own
  // thread it runs the task in place instead of deadlocking.
  void sync(Task task) override;

  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
  const std::string& name() const { return name_; }

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct Entry {
    Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::chrono::nanoseconds interval;
  };
  using Key = std::pair<Instant, std::uint64_t>;

  TimerHandle schedule(Instant due, std::chrono::nanoseconds interval, Task task);
  void run();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<Key, Entry> timers_;
  std::uint64_t sequence_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorbel::platform
