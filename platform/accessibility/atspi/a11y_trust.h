#pragma once

#include <functional>
#include <memory>

namespace quorbel::platform {

// Whether this process may read other applications: the desktop's
// assistive-technologies switch, as the accessibility bus launcher tells
// it. The launcher says when the switch turns (PropertiesChanged on
// org.a11y.Status), so it is asked only when it comes (again) and heard
// otherwise, on a thread of the trust's own that sleeps in between; the
// reader gets the last answer at once. A launcher that says nothing
// within the timeout leaves the last answer standing: only a switch turned
// off, or a launcher that is gone or refuses, takes the trust away.
//
// A launcher started anew (the bus restarted under the session) is asked
// until it answers: the answer standing then is the revocation its
// predecessor's leaving made, not its own word, and a launcher that keeps
// the switch in the user's settings comes back with it on and never says
// it turned. One too busy to answer its first question would otherwise
// leave the trust away for good.
class A11yBusTrust {
 public:
  struct Options {
    int timeoutMs = 250;
    // A launcher come anew that said nothing is asked again after this
    // pause, doubled after each silence up to `maxRetryPauseMs`.
    int retryPauseMs = 500;
    int maxRetryPauseMs = 30'000;
  };

  // `trusted` is the answer known at start.
  explicit A11yBusTrust(bool trusted);
  A11yBusTrust(bool trusted, Options options);
  ~A11yBusTrust();
  A11yBusTrust(const A11yBusTrust&) = delete;
  A11yBusTrust& operator=(const A11yBusTrust&) = delete;

  // Starts listening; `changed` is told each change of the answer, on the
  // trust's thread. Once.
  void listen(std::function<void(bool trusted)> changed);

  // The last answer. Never waits, never asks.
  bool current() const;

  struct State;

 private:
  Options options_;
  std::shared_ptr<State> state_;
};

}  // namespace quorbel::platform
