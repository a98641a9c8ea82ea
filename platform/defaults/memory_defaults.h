#pragma once

#include <map>
#include <mutex>

#include "platform/defaults/user_defaults.h"

namespace quorbel::platform {

// Defaults that live as long as the object: for tests and for runs that must
// not touch the user's files.
class MemoryDefaults final : public UserDefaults {
 protected:
  std::optional<Value> load(const std::string& key) const override;
  void store(const std::string& key, const std::optional<Value>& value) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Value> values_;
};

}  // namespace quorbel::platform
