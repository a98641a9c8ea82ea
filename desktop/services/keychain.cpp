#include "desktop/services/keychain.h"

#include <utility>

#include "desktop/services/telemetry.h"
#include "desktop/services/utf8.h"
#include "platform/keychain/secret_service_keychain.h"

namespace quorbel {

Keychain::Keychain(std::unique_ptr<platform::KeychainStore> store)
    : preferred_(std::move(store)) {}

Keychain& Keychain::shared() {
  static Keychain instance(std::make_unique<platform::SecretServiceKeychain>());
  return instance;
}

void Keychain::setMemoryOnlyNotice(std::function<void()> notice) {
  std::lock_guard lock(mutex_);
  notice_ = std::move(notice);
}

bool Keychain::isMemoryOnly() {
  store();
  std::lock_guard lock(mutex_);
  return memoryOnly_.value_or(false);
}

platform::KeychainStore& Keychain::store() {
  std::function<void()> notice;
  {
    std::lock_guard lock(mutex_);
    if (memoryOnly_) return *memoryOnly_ ? memory_ : *preferred_;
  }
  // Asked outside the lock: the first answer may take a bus round trip.
  const bool answers = preferred_ && preferred_->available();
  {
    std::lock_guard lock(mutex_);
    if (memoryOnly_) return *memoryOnly_ ? memory_ : *preferred_;
    memoryOnly_ = !answers;
    if (answers) return *preferred_;
    notice = notice_;
  }
  Telemetry::warn("хранилище секретов недоступно, вход хранится только в памяти",
                  "keychain.unavailable");
  if (notice) notice();
  return memory_;
}

std::optional<std::string> Keychain::get(const std::string& account) {
  auto read = store().get(service, account);
  if (read.status != platform::KeychainStatus::success || !read.value) return std::nullopt;
  if (!isValidUtf8(*read.value)) return std::nullopt;
  return read.value;
}

bool Keychain::set(const std::string& value, const std::string& account) {
  auto& target = store();
  if (target.set(service, account, value) == platform::KeychainStatus::success) return true;
  // Whatever stood in the way (a damaged item, another schema), start afresh.
  target.remove(service, account);
  const auto status = target.set(service, account, value);
  if (status == platform::KeychainStatus::success) return true;
  Telemetry::warn("не удалось сохранить в связку ключей", "keychain.set", std::nullopt,
                  {{"ключ", account}, {"код", static_cast<int>(status)}});
  return false;
}

void Keychain::remove(const std::string& account) { store().remove(service, account); }

}  // namespace quorbel
