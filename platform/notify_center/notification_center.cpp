#include "platform/notify_center/notification_center.h"

#include <vector>

namespace quorbel::platform {

NotificationCenter::Observation::Observation(Observation&& other) noexcept
    : center_(std::move(other.center_)), id_(other.id_) {
  other.id_ = 0;
}

NotificationCenter::Observation& NotificationCenter::Observation::operator=(
    Observation&& other) noexcept {
  if (this != &other) {
    reset();
    center_ = std::move(other.center_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void NotificationCenter::Observation::reset() {
  if (id_ == 0) return;
  if (auto center = center_.lock()) (*center)->remove(id_);
  id_ = 0;
}

NotificationCenter::NotificationCenter() : self_(std::make_shared<NotificationCenter*>(this)) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter();  // lives until exit
  return *center;
}

NotificationCenter::Observation NotificationCenter::addObserver(const std::string& name,
                                                                Observer observer) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_++;
  observers_[id] = Entry{name, std::make_shared<Observer>(std::move(observer))};
  return Observation(self_, id);
}

void NotificationCenter::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  observers_.erase(id);
}

void NotificationCenter::post(const std::string& name) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : observers_) {
      if (entry.name == name) targets.emplace_back(id, entry.observer);
    }
  }
  for (const auto& [id, observer] : targets) {
    {
      // An observer removed by an earlier one in this round is not called.
      std::lock_guard lock(mutex_);
      if (!observers_.contains(id)) continue;
    }
    (*observer)(name);
  }
}

}  // namespace quorbel::platform
