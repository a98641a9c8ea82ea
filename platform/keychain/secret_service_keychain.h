#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/keychain/keychain_store.h"

namespace quorbel::platform {

// Items of the desktop's Secret Service (GNOME Keyring, KWallet's bridge,
// KeePassXC…) through libsecret, in the default collection: the user's login
// keyring, unlocked with the session. Each item carries the attributes
// "service" and "account"; its secret is the value's bytes.
class SecretServiceKeychain final : public KeychainStore {
 public:
  SecretServiceKeychain() = default;

  KeychainRead get(const std::string& service, const std::string& account) override;
  KeychainStatus set(const std::string& service, const std::string& account,
                     const std::string& value) override;
  KeychainStatus remove(const std::string& service, const std::string& account) override;
  // Asks the session bus for the service once and keeps the answer.
  bool available() override;

 private:
  KeychainStatus failure();

  std::mutex mutex_;  // libsecret's blocking calls, one at a time
  std::optional<bool> available_;
};

}  // namespace quorbel::platform
