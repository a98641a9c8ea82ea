#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace quorbel::platform {

// The machine's sleep and wake and the user session's changes, delivered on
// the main loop. Before sleep the system waits (a short, bounded while)
// until every observer of `willSleep` has returned: a recording is closed
// inside that call, and only then may the machine go down.
class SystemEvents {
 public:
  enum class Kind {
    willSleep,
    didWake,
    screensDidSleep,
    sessionDidResignActive,
    sessionDidBecomeActive,
  };
  using Observer = std::function<void(Kind)>;

  virtual ~SystemEvents() = default;

  // Observers are told in the order they were added.
  void observe(Observer observer) { observers_.push_back(std::move(observer)); }

 protected:
  void deliver(Kind kind) {
    const auto observers = observers_;
    for (const auto& observer : observers) observer(kind);
  }

 private:
  std::vector<Observer> observers_;
};

// Scripted events for tests and the simulated worlds; records whether the
// sleep was let go.
class SimSystemEvents final : public SystemEvents {
 public:
  void post(Kind kind) {
    deliver(kind);
    if (kind == Kind::willSleep) ++sleepsLetGo;
  }
  int sleepsLetGo = 0;
};

class MainLoop;

// The login manager's notices (logind on the system bus); a source that
// never tells anything when there is no such bus or manager.
std::unique_ptr<SystemEvents> makeSystemEvents(MainLoop& main);
std::unique_ptr<SystemEvents> makeQuietSystemEvents();

}  // namespace quorbel::platform
