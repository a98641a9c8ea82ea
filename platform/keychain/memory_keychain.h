#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain/keychain_store.h"

namespace quorbel::platform {

// Items kept in process memory only: the fallback where no secret store
// answers, and the store of tests. Failures can be scripted for tests.
class MemoryKeychain final : public KeychainStore {
 public:
  KeychainRead get(const std::string& service, const std::string& account) override;
  KeychainStatus set(const std::string& service, const std::string& account,
                     const std::string& value) override;
  KeychainStatus remove(const std::string& service, const std::string& account) override;
  bool available() override { return true; }

  // Makes every later `set` of that account fail with `status` until cleared.
  void failSets(const std::string& account, KeychainStatus status = KeychainStatus::failed);
  void clearFailures();
  // Number of `set` calls made, successful or not.
  int setCount() const;

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  std::map<std::string, KeychainStatus> failing_;
  int sets_ = 0;
};

}  // namespace quorbel::platform
