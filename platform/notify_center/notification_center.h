#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorbel::platform {

// An in-process notification centre: named notices without payload,
// delivered synchronously on the posting thread to every observer of the
// name, outside the centre's lock. An observer may remove itself or others
// while being called.
class NotificationCenter {
 public:
  using Observer = std::function<void(const std::string& name)>;

  // Keeps an observer registered for as long as it lives.
  class Observation {
   public:
    Observation() = default;
    Observation(std::weak_ptr<NotificationCenter*> center, std::uint64_t id)
        : center_(std::move(center)), id_(id) {}
    Observation(Observation&& other) noexcept;
    Observation& operator=(Observation&& other) noexcept;
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    ~Observation() { reset(); }
    void reset();

   private:
    std::weak_ptr<NotificationCenter*> center_;
    std::uint64_t id_ = 0;
  };

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process's default centre.
  static NotificationCenter& defaultCenter();

  [[nodiscard]] Observation addObserver(const std::string& name, Observer observer);
  void post(const std::string& name);

 private:
  void remove(std::uint64_t id);

  struct Entry {
    std::string name;
    std::shared_ptr<Observer> observer;
  };
  std::mutex mutex_;
  std::map<std::uint64_t, Entry> observers_;
  std::uint64_t next_ = 1;
  std::shared_ptr<NotificationCenter*> self_;
};

}  // namespace quorbel::platform
