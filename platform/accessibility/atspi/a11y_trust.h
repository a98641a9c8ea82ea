#pragma once

#include <atomic>
#include <memory>

#include "platform/accessibility/atspi/a11y_bus.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/scheduler.h"

namespace quorbel::platform {

// Whether this process may read other applications: the desktop's
// assistive-technologies switch, as the accessibility bus tells it. Read
// from the main thread at every poll, so the reader gets the last answer at
// once and the bus is asked again on a queue of its own. A bus that says
// nothing within the timeout leaves the last answer standing: only a switch
// turned off, or a bus that is gone or refuses, takes the trust away.
class A11yBusTrust {
 public:
  struct Options {
    const Clock* clock = nullptr;          // the system's uptime when null
    std::shared_ptr<SerialQueue> queue;    // a thread of its own when null
    double recheck = 5.0;                  // seconds an answer stands before the bus is asked again
    int timeoutMs = 250;
  };

  // `trusted` is the answer known at start, taken as fresh.
  explicit A11yBusTrust(bool trusted);
  A11yBusTrust(bool trusted, Options options);
  A11yBusTrust(const A11yBusTrust&) = delete;
  A11yBusTrust& operator=(const A11yBusTrust&) = delete;

  // The last answer. When it is older than the recheck and no question is
  // under way, asks the bus again on the queue. Never waits.
  bool current();

 private:
  // Shared with a question under way, which may outlive the trust.
  struct State {
    std::atomic<bool> trusted{false};
    std::atomic<bool> asking{false};
  };

  Options options_;
  const Clock& clock_;
  std::shared_ptr<State> state_;
  std::atomic<double> askedAt_;
};

}  // namespace quorbel::platform
