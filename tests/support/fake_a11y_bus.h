#pragma once

#include <memory>
#include <string>

namespace quorbel::test {

// The desktop's accessibility bus launcher (org.a11y.Bus) on the session
// bus, on its own connection and thread in this process. It answers
// GetAddress with a fixed address and tells the assistive-technologies
// switch (org.a11y.Status, on unless set off), or, once told to go silent,
// takes every call and answers none, as a hung launcher does.
class FakeA11yBus {
 public:
  FakeA11yBus();
  ~FakeA11yBus();
  FakeA11yBus(const FakeA11yBus&) = delete;
  FakeA11yBus& operator=(const FakeA11yBus&) = delete;

  // Joins the session bus and owns the name; false when either fails.
  bool start();
  // Gives the name up and leaves the bus.
  void stop();

  void setSilent(bool silent);
  // The address GetAddress hands out; a path where no bus listens unless set.
  void setAddress(const std::string& address);
  // Turns the switch, and says so (PropertiesChanged) as the launcher does.
  void setSwitch(bool on);
  // The calls received so far (the address or the switch), answered or not.
  int calls() const;
  // Waits, at most 5 s, until that many calls have come; whether they did.
  bool waitForCalls(int count) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorbel::test
