#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "upload_core/upload_timer.h"

namespace quorbel::test {

// Upload time that moves only when the test moves it: a wait blocks until
// the test has advanced past its end, or until its stop is requested.
class ManualUploadTimer final : public upload::UploadTimer {
 public:
  explicit ManualUploadTimer(std::int64_t start = 1'000'000) : now_(start) {}

  std::int64_t nowSec() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleepSec(std::int64_t seconds, std::stop_token stop) override {
    if (seconds < 1) return;
    std::unique_lock lock(mutex_);
    const std::int64_t until = now_ + seconds;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return now_ >= until; });
    --waiting_;
    changed_.notify_all();
  }
  void advance(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
    changed_.notify_all();
  }
  // Waits (on a condition, not a sleep) until `count` waits are under way.
  bool waitForSleepers(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::int64_t now_;
  std::size_t waiting_ = 0;
};

}  // namespace quorbel::test
