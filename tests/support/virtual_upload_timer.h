#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

#include "upload_core/upload_timer.h"

namespace quorbel::test {

// Upload time that moves only when a wait is asked for: back-offs pass at
// once and are kept for the test to read.
class VirtualUploadTimer final : public upload::UploadTimer {
 public:
  explicit VirtualUploadTimer(std::int64_t start = 1'000'000) : now_(start) {}

  std::int64_t nowSec() const override { return now_.load(); }
  void sleepSec(std::int64_t seconds, std::stop_token) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(seconds);
    if (seconds > 0) now_ += seconds;
  }
  void advance(std::int64_t seconds) { now_ += seconds; }
  std::vector<std::int64_t> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::atomic<std::int64_t> now_;
  mutable std::mutex mutex_;
  std::vector<std::int64_t> sleeps_;
};

}  // namespace quorbel::test
