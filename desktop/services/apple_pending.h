#pragma once

#include <string>

namespace quorbel {

// A first Apple sign-in that still needs an account: the server keeps it
// under `code` and wants the attempt's PKCE verifier with every call.
struct ApplePending {
  std::string code;
  bool privateEmail = false;
  std::string verifier;
  bool operator==(const ApplePending&) const = default;
};

// Why a call about a pending Apple sign-up failed.
struct ApplePendingFailure {
  enum class Kind { rejected, expired, linkRequired, transient };

  Kind kind = Kind::transient;
  std::string error;  // the server's error text, for `rejected`

  bool operator==(const ApplePendingFailure&) const = default;

  // From a refusal: 403 rejected, 409 link required (or rejected), 404
  // expired, anything else transient.
  static ApplePendingFailure from(int status, const std::string& body);
  // The case with its payload, for reports: rejected("x"), expired.
  std::string description() const;
  std::string message() const;
};

}  // namespace quorbel
