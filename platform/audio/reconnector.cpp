#include "platform/audio/reconnector.h"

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
  quickLeft_ = 0;
  quickTry_ = false;
  scheduleLocked(pauseBefore(tries_));
}

void Reconnector::serverAppeared() {
  std::lock_guard lock(mutex_);
  if (stopped_ || !trying_) return;
  quickLeft_ = kQuickTries;
  // A try connecting right now may have been refused a moment too early;
  // its failure is followed by a quick one.
  if (inTry_) return;
  quickTry_ = true;
  scheduleLocked(0);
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

void Reconnector::scheduleLocked(double pause) {
  // One try is due at a time: a try brought forward replaces the one that
  // was due, also when that one is already on its way to run.
  timer_.cancel();
  const std::uint64_t due = ++scheduled_;
  timer_ = queue_.after(pause, [this, due] { tryOnce(due); });
}

void Reconnector::tryOnce(std::uint64_t due) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || !trying_ || due != scheduled_) return;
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
  const bool wasQuick = quickTry_;
  quickTry_ = false;
  if (back) {
    tries_ = 0;
  } else if (quickLeft_ > 0) {
    // A server whose socket just appeared may not listen yet, or not answer
    // until its modules are loaded.
    --quickLeft_;
    quickTry_ = true;
    scheduleLocked(kQuickPause);
    return;
  } else if (!wasQuick) {
    ++tries_;
  }
  scheduleLocked(pauseBefore(tries_));
}

}  // namespace quorbel::platform
