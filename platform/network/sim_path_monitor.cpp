#include "platform/network/sim_path_monitor.h"

namespace quorbel::platform {

void SimPathMonitor::start(Handler handler, const std::string&) {
  NetworkPath now;
  {
    std::lock_guard lock(mutex_);
    ++starts_;
    if (handler_) return;
    handler_ = std::move(handler);
    now = path_;
  }
  handler_(now);
}

void SimPathMonitor::cancel() {
  std::lock_guard lock(mutex_);
  handler_ = nullptr;
}

void SimPathMonitor::set(bool satisfied) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (path_.satisfied == satisfied) return;
    path_.satisfied = satisfied;
    handler = handler_;
  }
  if (handler) handler(NetworkPath{satisfied});
}

bool SimPathMonitor::started() const {
  std::lock_guard lock(mutex_);
  return handler_ != nullptr;
}

int SimPathMonitor::startCount() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace quorbel::platform
