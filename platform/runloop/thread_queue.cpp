#include "platform/runloop/thread_queue.h"

#include <algorithm>
#include <future>

namespace quorbel::platform {

namespace {
std::chrono::nanoseconds toDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::max(0.0, seconds)));
}
}  // namespace

ThreadQueue::ThreadQueue(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { run(); });
}

ThreadQueue::~ThreadQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Destroying a queue from one of its own tasks is a programming error;
  // join() then throws and the process stops loudly.
  if (thread_.joinable()) thread_.join();
}

TimerHandle ThreadQueue::schedule(Instant due, std::chrono::nanoseconds interval, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(Key{due, sequence_++}, Entry{std::move(task), cancelled, interval});
  }
  wake_.notify_all();
  return TimerHandle(cancelled);
}

void ThreadQueue::post(Task task) {
  schedule(std::chrono::steady_clock::now(), {}, std::move(task));
}

TimerHandle ThreadQueue::after(double seconds, Task task) {
  return schedule(std::chrono::steady_clock::now() + toDuration(seconds), {}, std::move(task));
}

TimerHandle ThreadQueue::repeating(double interval, Task task) {
  const auto step = std::max(toDuration(interval), std::chrono::nanoseconds(1000));
  return schedule(std::chrono::steady_clock::now() + step, step, std::move(task));
}

void ThreadQueue::sync(Task task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post([&] {
    task();
    done.set_value();
  });
  finished.wait();
}

void ThreadQueue::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    // Drop what was cancelled before looking at what is next.
    for (auto it = timers_.begin(); it != timers_.end() && it->second.cancelled->load();) {
      it = timers_.erase(it);
    }
    const auto now = std::chrono::steady_clock::now();
    if (timers_.empty() || timers_.begin()->first.first > now) {
      if (stopping_) return;
      if (timers_.empty()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, timers_.begin()->first.first);
      }
      continue;
    }
    auto node = timers_.extract(timers_.begin());
    Entry entry = std::move(node.mapped());
    if (entry.interval.count() > 0 && !stopping_) {
      timers_.emplace(Key{node.key().first + entry.interval, sequence_++},
                      Entry{entry.task, entry.cancelled, entry.interval});
    }
    lock.unlock();
    entry.task();
    lock.lock();
  }
}

}  // namespace quorbel::platform
