#pragma once

#include <optional>
#include <string>

namespace quorbel {

// The display name of a provider identifier ("google" → "Google"), absent
// for an identifier outside the table.
std::optional<std::string> providerDisplayName(const std::string& provider);

// A localisation key and the one value it is formatted with, if any.
struct LocText {
  std::string key;
  std::optional<std::string> argument;
  bool operator==(const LocText&) const = default;
};

// Why the provider sign-in failed, as the callback's "error" says.
struct OAuthFailure {
  enum class Kind { unavailable, generic, stale, appleNoEmail, linkRequired };

  Kind kind = Kind::generic;
  // The provider's display name for `unavailable`, the error value as received
  // for `generic`, empty otherwise.
  std::string value;

  bool operator==(const OAuthFailure&) const = default;

  // The case with its payload, for reports: generic("x"), stale.
  std::string description() const;
  // What the user reads after clicking the provider `clicked`.
  LocText text(const std::string& clicked) const;
  std::string message(const std::string& clicked) const;
};

// The callback address of a provider sign-in, read.
struct OAuthReturn {
  enum class Kind { code, applePending, failed, cancelled, malformed };

  Kind kind = Kind::malformed;
  std::string code;           // the one-time code, or the pending code
  bool privateEmail = false;  // applePending only
  OAuthFailure failure;       // failed only

  bool operator==(const OAuthReturn&) const = default;

  static OAuthReturn parse(const std::optional<std::string>& callback);
  static OAuthReturn failureFor(const std::string& error, const std::string& provider);
};

}  // namespace quorbel
