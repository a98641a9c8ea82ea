#include "upload_core/upload_timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorbel::upload {

std::int64_t SystemUploadTimer::nowSec() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SystemUploadTimer::sleepSec(std::int64_t seconds, std::stop_token stop) {
  // The part workers are threads of their own: waiting here holds no one else.
  if (seconds < 1) return;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, std::chrono::seconds(seconds), [] { return false; });
}

SystemUploadTimer& SystemUploadTimer::shared() {
  static SystemUploadTimer timer;
  return timer;
}

}  // namespace quorbel::upload
