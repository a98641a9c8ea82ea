#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace quorbel::platform {

using Task = std::function<void()>;

// A handle on scheduled work. Cancelling is idempotent and safe from any
// thread; a task already running finishes, but never runs again.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}

  void cancel() {
    if (cancelled_) cancelled_->store(true);
  }
  bool isCancelled() const { return cancelled_ && cancelled_->load(); }
  bool isValid() const { return cancelled_ != nullptr; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Something that runs tasks one at a time, in order: the main loop or a
// serial queue. Tasks due at the same time run in the order they were
// scheduled.
class Scheduler {
 public:
  virtual ~Scheduler() = default;

  virtual void post(Task task) = 0;
  virtual TimerHandle after(double seconds, Task task) = 0;
  // Runs every `interval` seconds until cancelled; the first run is one
  // interval from now.
  virtual TimerHandle repeating(double interval, Task task) = 0;
};

// The application's main thread. Owns UI state and every call on the
// decision core's watcher.
class MainLoop : public Scheduler {};

// A private thread (or, in tests, a slice of virtual time) whose tasks never
// overlap. `sync` runs a task and returns once it has run.
class SerialQueue : public Scheduler {
 public:
  virtual void sync(Task task) = 0;
};

}  // namespace quorbel::platform
