#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keychain/keychain_store.h"
#include "platform/keychain/memory_keychain.h"

namespace quorbel {

// The application's few secrets (the refresh token, the signed-in e-mail) as
// items of service "com.quorbel.desktop" in the user's secret store.
//
// Where no secret store answers, the items live in this process's memory
// only, for this run: a token is never written to a file in clear. The user is
// told once, through the notice the shell installs.
class Keychain {
 public:
  static constexpr const char* service = "com.quorbel.desktop";

  explicit Keychain(std::unique_ptr<platform::KeychainStore> store);

  // The one keychain of the application, over the desktop's Secret Service.
  static Keychain& shared();

  // The stored text, or absent when there is none, the store refused, or the
  // data is not UTF-8. Never reports.
  std::optional<std::string> get(const std::string& account);
  // Whether the value is now stored. A refused store is reported by key and
  // status, never with the value.
  bool set(const std::string& value, const std::string& account);
  // Silent, also for a missing item.
  void remove(const std::string& account);

  // Called once, on first use, when the secrets can be kept in memory only.
  void setMemoryOnlyNotice(std::function<void()> notice);
  bool isMemoryOnly();

 private:
  platform::KeychainStore& store();

  std::unique_ptr<platform::KeychainStore> preferred_;
  platform::MemoryKeychain memory_;
  std::mutex mutex_;
  std::optional<bool> memoryOnly_;
  std::function<void()> notice_;
};

}  // namespace quorbel
