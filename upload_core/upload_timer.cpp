#include "upload_core/upload_timer.h"

#include <chrono>
#include <thread>

namespace quorbel::upload {

std::int64_t SystemUploadTimer::nowSec() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SystemUploadTimer::sleepSec(std::int64_t seconds) {
  // The part workers are threads of their own: waiting here holds no one else.
  if (seconds >= 1) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

SystemUploadTimer& SystemUploadTimer::shared() {
  static SystemUploadTimer timer;
  return timer;
}

}  // namespace quorbel::upload
