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
class A11yBusTrust {
 public:
  struct Options {
    int timeoutMs = 250;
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
