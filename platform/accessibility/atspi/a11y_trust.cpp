#include "platform/accessibility/atspi/a11y_trust.h"

#include "platform/runloop/thread_queue.h"

namespace quorbel::platform {

A11yBusTrust::A11yBusTrust(bool trusted) : A11yBusTrust(trusted, Options{}) {}

A11yBusTrust::A11yBusTrust(bool trusted, Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SystemClock::shared()),
      state_(std::make_shared<State>()),
      askedAt_(clock_.uptime()) {
  state_->trusted.store(trusted);
  if (!options_.queue) options_.queue = std::make_shared<ThreadQueue>("com.quorbel.a11y.trust");
}

bool A11yBusTrust::current() {
  const double now = clock_.uptime();
  if (now - askedAt_.load() >= options_.recheck && !state_->asking.exchange(true)) {
    askedAt_.store(now);
    options_.queue->post([state = state_, timeoutMs = options_.timeoutMs] {
      switch (askAccessibilitySwitch(timeoutMs)) {
        case A11ySwitchAnswer::on: state->trusted.store(true); break;
        case A11ySwitchAnswer::off: state->trusted.store(false); break;
        case A11ySwitchAnswer::silent: break;
      }
      state->asking.store(false);
    });
  }
  return state_->trusted.load();
}

}  // namespace quorbel::platform
