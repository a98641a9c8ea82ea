#pragma once

// Browsers on the AT-SPI bus switched on: on first sight, and as they join
// the bus while the service watches for them. Private to the backend.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "platform/accessibility/atspi/atspi_accessibility.h"
#include "platform/accessibility/atspi/atspi_element.h"
#include "platform/accessibility/atspi/browser_waker.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/scheduler.h"
#include "platform/runloop/thread_queue.h"

namespace quorbel::platform::atspi {

class AtspiWatch {
 public:
  // `trusted`: whether browsers can be on the bus at all (the desktop's
  // switch); the watch does not look while they cannot.
  AtspiWatch(std::shared_ptr<AtspiCore> core, const AtspiOptions& options, std::function<bool()> trusted,
             const Clock& clock = SystemClock::shared());
  ~AtspiWatch() { stop(); }
  AtspiWatch(const AtspiWatch&) = delete;
  AtspiWatch& operator=(const AtspiWatch&) = delete;

  // Under the core's lock: switches the application's tree on if it is a
  // browser's and was not switched on yet (see BrowserWaker).
  void wake(const ObjectRef& app);

  // Looks for browsers joining the bus once a second, where the options ask
  // for it; `stop` ends that, waiting for a look in progress.
  void start();
  void stop();

  std::uint64_t wakes() const { return wakes_.load(); }

 private:
  void sweep();

  std::shared_ptr<AtspiCore> core_;
  AtspiOptions options_;
  std::function<bool()> trusted_;
  std::atomic<std::uint64_t> wakes_{0};
  std::atomic<bool> stopping_{false};
  BrowserWaker waker_;                           // under the core's lock
  std::unordered_set<std::string> notBrowsers_;  // instances; under the core's lock
  TimerHandle timer_;
  std::unique_ptr<ThreadQueue> queue_;  // last: stops before the members its task reads go
};

}  // namespace quorbel::platform::atspi
