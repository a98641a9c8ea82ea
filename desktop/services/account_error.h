#pragma once

#include <exception>
#include <optional>
#include <string>

namespace quorbel {

// Why a sign-in or a token request failed, as the login view shows it.
class AccountError : public std::exception {
 public:
  enum class Kind { oauth, notLoggedIn, mfaNotSupported, badResponse, cancelled, noBrowser };

  static AccountError oauth(std::string message) { return {Kind::oauth, std::move(message)}; }
  static AccountError notLoggedIn() { return {Kind::notLoggedIn, {}}; }
  static AccountError mfaNotSupported() { return {Kind::mfaNotSupported, {}}; }
  static AccountError badResponse() { return {Kind::badResponse, {}}; }
  static AccountError cancelled() { return {Kind::cancelled, {}}; }
  // No browser could show a provider's sign-in page.
  static AccountError noBrowser() { return {Kind::noBrowser, {}}; }

  Kind kind() const { return kind_; }
  // The user's text: the carried message for `oauth`, the localised text of
  // the case otherwise, and nothing for `cancelled` (the view shows nothing).
  std::optional<std::string> description() const;
  const char* what() const noexcept override { return what_.c_str(); }

  // The localisation key of a case without its own message.
  static const char* key(Kind kind);

 private:
  AccountError(Kind kind, std::string message);
  Kind kind_;
  std::string message_;
  std::string what_;
};

}  // namespace quorbel
