#include "platform/webauth/sim_web_auth.h"

namespace quorbel::platform {

void SimWebAuth::setRefuseStart(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

std::vector<std::string> SimWebAuth::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

bool SimWebAuth::open(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (refuse_) return false;
  opened_.push_back(address);
  return true;
}

void SimWebAuth::failLastOpen() {
  std::string last;
  {
    std::lock_guard lock(mutex_);
    if (opened_.empty()) return;
    last = opened_.back();
  }
  openFailed(last);
}

}  // namespace quorbel::platform
