#include "desktop/services/account_error.h"

#include <utility>

#include "desktop/services/loc_text.h"

namespace quorbel {

const char* AccountError::key(Kind kind) {
  switch (kind) {
    case Kind::notLoggedIn: return "error.notLoggedIn";
    case Kind::mfaNotSupported: return "error.mfa";
    case Kind::badResponse: return "error.badResponse";
    case Kind::noBrowser: return "error.noBrowser";
    case Kind::oauth:
    case Kind::cancelled: break;
  }
  return "";
}

AccountError::AccountError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
  what_ = description().value_or("cancelled");
}

std::optional<std::string> AccountError::description() const {
  switch (kind_) {
    case Kind::oauth: return message_;
    case Kind::cancelled: return std::nullopt;
    default: return locString(key(kind_));
  }
}

}  // namespace quorbel
