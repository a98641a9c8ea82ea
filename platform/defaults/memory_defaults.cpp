#include "platform/defaults/memory_defaults.h"

namespace quorbel::platform {

std::optional<UserDefaults::Value> MemoryDefaults::load(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemoryDefaults::store(const std::string& key, const std::optional<Value>& value) {
  std::lock_guard lock(mutex_);
  if (value) {
    values_[key] = *value;
  } else {
    values_.erase(key);
  }
}

}  // namespace quorbel::platform
