#pragma once

#include <optional>
#include <string>

namespace quorbel::platform {

// Outcome of one keychain operation. The numbers are what reaches a report,
// so they stay stable.
enum class KeychainStatus : int {
  success = 0,
  itemNotFound = 1,
  // No secret store answers on this machine (no session bus, no daemon).
  unavailable = 2,
  // The store answered but refused (locked collection, denied prompt, I/O).
  failed = 3,
};

struct KeychainRead {
  KeychainStatus status = KeychainStatus::itemNotFound;
  std::optional<std::string> value;  // present only on success
};

// Generic-password items of the user's secret store, named by a service and
// an account. Values are opaque bytes (the callers store UTF-8 text). Every
// operation is synchronous, may block briefly, and may be called from any
// thread.
class KeychainStore {
 public:
  virtual ~KeychainStore() = default;

  virtual KeychainRead get(const std::string& service, const std::string& account) = 0;
  // Creates the item, or replaces the data of an existing one.
  virtual KeychainStatus set(const std::string& service, const std::string& account,
                             const std::string& value) = 0;
  // A missing item is not an error.
  virtual KeychainStatus remove(const std::string& service, const std::string& account) = 0;
  // Whether the store answers at all; cheap after the first call.
  virtual bool available() = 0;
};

}  // namespace quorbel::platform
