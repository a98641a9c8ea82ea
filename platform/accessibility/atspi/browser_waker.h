#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_set>

#include "platform/runloop/clock.h"

namespace quorbel::platform {

// Which running browser instances were asked to build their tab tree. An
// instance is named by its connection's unique name on the accessibility
// bus, which is never handed out again: a browser started anew, even under
// the same pid, is another instance.
//
// An instance is settled once it has told its toolkit: a Chromium-family
// one is woken then, anything else is left alone for good. One that says
// nothing in time (busy, stopped, just starting) is asked again on a later
// sight, after 1 s, then 2, 4, ... up to a minute, so that a browser that
// never answers does not hold the service for a timeout at every look.
class BrowserWaker {
 public:
  // What waking needs from the bus, for one instance.
  class Questions {
   public:
    virtual ~Questions() = default;
    // The instance's toolkit ("Chromium", "gtk", ...); none without an
    // answer within the messaging timeout.
    virtual std::optional<std::string> toolkit() = 0;
    // Asks for the instance's attributes without awaiting the answer:
    // what switches a Chromium-family browser's tab tree on.
    virtual void wake() = 0;
  };

  explicit BrowserWaker(const Clock& clock) : clock_(clock) {}

  // Whether `instance` is to be asked now: not settled, and not waiting
  // out its back-off.
  bool due(const std::string& instance) const;
  // Asks a due instance for its toolkit and wakes it when it is a
  // Chromium-family browser. Whether it was woken now.
  bool offer(const std::string& instance, Questions& questions);

  // Instances asked to build their tree so far.
  std::size_t wakes() const { return wakes_; }

 private:
  struct Retry {
    double at = 0;
    double backoff = 0;
  };

  const Clock& clock_;
  std::unordered_set<std::string> settled_;
  std::map<std::string, Retry> silent_;
  std::size_t wakes_ = 0;
};

}  // namespace quorbel::platform
