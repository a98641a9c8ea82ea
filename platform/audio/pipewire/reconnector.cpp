#include "platform/audio/pipewire/reconnector.h"

#include <algorithm>
#include <cmath>

namespace quorbel::platform {

Reconnector::Reconnector(Scheduler& queue, std::function<bool()> attempt)
    : queue_(queue), attempt_(std::move(attempt)) {}

Reconnector::~Reconnector() { stop(); }

double Reconnector::pauseBefore(std::size_t index) {
  constexpr double first = 0.5;
  constexpr double longest = 5.0;
  return std::min(longest, first * std::pow(2.0, static_cast<double>(std::min<std::size_t>(index, 8))));
}

void Reconnector::lost() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  if (trying_) {
    // A try that is connecting right now may have been cut off again.
    if (inTry_) lostDuringTry_ = true;
    return;
  }
  trying_ = true;
  tries_ = 0;
  scheduleLocked();
}

void Reconnector::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  trying_ = false;
  timer_.cancel();
}

bool Reconnector::trying() const {
  std::lock_guard lock(mutex_);
  return trying_;
}

void Reconnector::scheduleLocked() {
  timer_ = queue_.after(pauseBefore(tries_), [this] { tryOnce(); });
}

void Reconnector::tryOnce() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || !trying_) return;
    inTry_ = true;
    lostDuringTry_ = false;
  }
  // Without the lock: a try may take a while, and the connection it made
  // may be lost again before it returns.
  const bool back = attempt_();
  std::lock_guard lock(mutex_);
  inTry_ = false;
  if (stopped_ || !trying_) return;
  if (back && !lostDuringTry_) {
    trying_ = false;
    return;
  }
  tries_ = back ? 0 : tries_ + 1;
  scheduleLocked();
}

}  // namespace quorbel::platform
