#include "platform/audio/remake_schedule.h"

#include <algorithm>

namespace quorbel::platform {

void RemakeSchedule::made(double now, Source source) {
  source_ = source;
  madeAt_ = now;
  waiting_ = false;
}

bool RemakeSchedule::failed(double now) {
  if (now - madeAt_ >= steadySeconds) {
    pause_ = 0.0;
    quickFailures_ = 0;
    told_ = false;
    return false;
  }
  waiting_ = true;
  ++quickFailures_;
  pause_ = pause_ == 0.0 ? firstPauseSeconds : std::min(2 * pause_, longestPauseSeconds);
  retryAt_ = now + pause_;
  if (quickFailures_ < 2 || told_) return false;
  told_ = true;
  return true;
}

bool RemakeSchedule::due(double now, Source source) const {
  return source != source_ || pause_ == 0.0 || now >= retryAt_;
}

std::optional<double> RemakeSchedule::pauseEnds() const {
  if (!waiting_) return std::nullopt;
  return retryAt_;
}

std::optional<double> RemakeSchedule::lookAgainAt(bool sourceListed) const {
  if (!sourceListed) return std::nullopt;
  return pauseEnds();
}

}  // namespace quorbel::platform
