#include "desktop/services/apple_pending.h"

#include <nlohmann/json.hpp>

#include "desktop/services/loc_text.h"

namespace quorbel {
namespace {

// "error" of a JSON object whose values are all texts; empty otherwise.
std::string errorText(const std::string& body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return "";
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) return "";
  }
  auto it = json.find("error");
  return it == json.end() ? "" : it->get<std::string>();
}

}  // namespace

ApplePendingFailure ApplePendingFailure::from(int status, const std::string& body) {
  switch (status) {
    case 403: return {Kind::rejected, errorText(body)};
    case 409: {
      auto text = errorText(body);
      if (text == "link_required") return {Kind::linkRequired, ""};
      return {Kind::rejected, text};
    }
    case 404: return {Kind::expired, ""};
    default: return {Kind::transient, ""};
  }
}

std::string ApplePendingFailure::description() const {
  switch (kind) {
    case Kind::rejected: return "rejected(\"" + error + "\")";
    case Kind::expired: return "expired";
    case Kind::linkRequired: return "linkRequired";
    case Kind::transient: return "transient";
  }
  return "transient";
}

std::string ApplePendingFailure::message() const {
  switch (kind) {
    case Kind::expired: return locString("apple.pendingExpired");
    case Kind::linkRequired: return locString("error.oauthLinkRequired");
    case Kind::rejected:
    case Kind::transient: break;
  }
  return locString("error.oauthGeneric", "Apple");
}

}  // namespace quorbel
