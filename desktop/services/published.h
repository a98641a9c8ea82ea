#pragma once

#include <functional>
#include <map>
#include <utility>

namespace quorbel {

// A value whose every assignment is announced to its subscribers, in the
// order they subscribed. Used on one thread (the main loop) only.
template <class T>
class Published {
 public:
  using Observer = std::function<void(const T&)>;

  explicit Published(T initial = T{}) : value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  operator const T&() const { return value_; }

  void set(T value) {
    value_ = std::move(value);
    // A copy: an observer may subscribe or unsubscribe while being told.
    const auto observers = observers_;
    for (const auto& [id, observer] : observers) observer(value_);
  }

  int subscribe(Observer observer) {
    observers_.emplace(next_, std::move(observer));
    return next_++;
  }
  void unsubscribe(int id) { observers_.erase(id); }

 private:
  T value_;
  std::map<int, Observer> observers_;
  int next_ = 1;
};

}  // namespace quorbel
