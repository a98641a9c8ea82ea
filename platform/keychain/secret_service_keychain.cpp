#include "platform/keychain/secret_service_keychain.h"

#include <libsecret/secret.h>

#include <memory>

namespace quorbel::platform {
namespace {

const SecretSchema* schema() {
  // The schema name is stored with every item; the attributes carry the
  // service and account like a generic password's.
  static const SecretSchema kSchema = {
      "com.quorbel.desktop.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

}  // namespace

bool SecretServiceKeychain::available() {
  std::lock_guard lock(mutex_);
  if (!available_) {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
    ErrorPtr error(raw);
    available_ = service != nullptr && !error;
    if (service) g_object_unref(service);
  }
  return *available_;
}

KeychainStatus SecretServiceKeychain::failure() {
  return available() ? KeychainStatus::failed : KeychainStatus::unavailable;
}

KeychainRead SecretServiceKeychain::get(const std::string& service, const std::string& account) {
  GError* raw = nullptr;
  SecretValue* found = nullptr;
  {
    std::lock_guard lock(mutex_);
    found = secret_password_lookup_binary_sync(schema(), nullptr, &raw, "service",
                                               service.c_str(), "account", account.c_str(),
                                               nullptr);
  }
  ErrorPtr error(raw);
  ValuePtr value(found);
  if (error) return {failure(), std::nullopt};
  if (!value) return {KeychainStatus::itemNotFound, std::nullopt};
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  return {KeychainStatus::success, std::string(data, length)};
}

KeychainStatus SecretServiceKeychain::set(const std::string& service, const std::string& account,
                                          const std::string& value) {
  const std::string label = service + " (" + account + ")";
  ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  GError* raw = nullptr;
  gboolean stored = FALSE;
  {
    std::lock_guard lock(mutex_);
    // Storing under the same attributes replaces the item's secret in place.
    stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                               label.c_str(), secret.get(), nullptr, &raw,
                                               "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
  }
  ErrorPtr error(raw);
  if (!stored || error) return failure();
  return KeychainStatus::success;
}

KeychainStatus SecretServiceKeychain::remove(const std::string& service,
                                             const std::string& account) {
  GError* raw = nullptr;
  {
    std::lock_guard lock(mutex_);
    secret_password_clear_sync(schema(), nullptr, &raw, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
  }
  ErrorPtr error(raw);
  return error ? failure() : KeychainStatus::success;
}

}  // namespace quorbel::platform
