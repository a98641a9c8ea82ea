#pragma once

#include <functional>
#include <map>
#include <utility>

namespace quorbel {

// A value-less event: every `fire` tells the observers, in the order they
// subscribed. Used on the main loop only.
class Notice {
 public:
  using Observer = std::function<void()>;

  Notice() = default;
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  int subscribe(Observer observer) {
    observers_.emplace(next_, std::move(observer));
    return next_++;
  }
  void unsubscribe(int id) { observers_.erase(id); }

  void fire() {
    const auto observers = observers_;  // an observer may unsubscribe while told
    for (const auto& [id, observer] : observers) observer();
  }

 private:
  std::map<int, Observer> observers_;
  int next_ = 1;
};

}  // namespace quorbel
