#include "platform/keychain/memory_keychain.h"

namespace quorbel::platform {

KeychainRead MemoryKeychain::get(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return {KeychainStatus::itemNotFound, std::nullopt};
  return {KeychainStatus::success, it->second};
}

KeychainStatus MemoryKeychain::set(const std::string& service, const std::string& account,
                                   const std::string& value) {
  std::lock_guard lock(mutex_);
  ++sets_;
  if (auto failing = failing_.find(account); failing != failing_.end()) return failing->second;
  items_[{service, account}] = value;
  return KeychainStatus::success;
}

KeychainStatus MemoryKeychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  items_.erase({service, account});
  return KeychainStatus::success;
}

void MemoryKeychain::failSets(const std::string& account, KeychainStatus status) {
  std::lock_guard lock(mutex_);
  failing_[account] = status;
}

void MemoryKeychain::clearFailures() {
  std::lock_guard lock(mutex_);
  failing_.clear();
}

int MemoryKeychain::setCount() const {
  std::lock_guard lock(mutex_);
  return sets_;
}

}  // namespace quorbel::platform
