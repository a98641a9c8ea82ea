#pragma once

// Browsers on the AT-SPI bus switched on: on first sight, and as they join
// the bus while the service watches for them. Private to the backend.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/accessibility/atspi/atspi_accessibility.h"
#include "platform/accessibility/atspi/atspi_element.h"
#include "platform/accessibility/atspi/browser_waker.h"
#include "platform/accessibility/atspi/registry_signals.h"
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

  // Looks for browsers joining the bus while the switch is on, where the
  // options ask for it: as the registry tells of each application it takes
  // in, and now and then beside; `stop` ends that, waiting for a look in
  // progress.
  void start();
  void stop();
  // The desktop's switch turned: with it off no browser can join, and the
  // watch rests until it is on again.
  void switchTurned(bool on);

  std::uint64_t wakes() const { return wakes_.load(); }

 private:
  void sweep();
  // One look, under the core's lock; false when no bus could be joined.
  bool look();
  // On the listener's thread: one look, unless one is waiting already.
  void joined();
  // On the queue: looks at once and now and then from then on, or no more.
  void resume();
  void pause();
  // On the queue: a look that found no bus while the switch is on is
  // made again soon, not a sweep interval later.
  void lookAgainSoon();

  std::shared_ptr<AtspiCore> core_;
  AtspiOptions options_;
  std::function<bool()> trusted_;
  std::atomic<std::uint64_t> wakes_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> lookQueued_{false};
  BrowserWaker waker_;                           // under the core's lock
  std::unordered_set<std::string> notBrowsers_;  // instances; under the core's lock
  TimerHandle timer_;  // on the queue, and at the stop
  TimerHandle again_;  // the same
  double againPause_ = 0;  // on the queue
  std::mutex timerMutex_;
  std::unique_ptr<RegistrySignals> joins_;  // made at the start, ended at the stop
  // What the queue's tasks hold: they do nothing once the watch has gone.
  std::shared_ptr<AtspiWatch*> self_ = std::make_shared<AtspiWatch*>(this);
  std::shared_ptr<SerialQueue> queue_;  // last: stops before the members its task reads go
};

}  // namespace quorbel::platform::atspi
