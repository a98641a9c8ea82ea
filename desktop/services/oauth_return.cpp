#include "desktop/services/oauth_return.h"

#include <map>

#include "desktop/services/loc_text.h"
#include "desktop/services/url_text.h"

namespace quorbel {

std::optional<std::string> providerDisplayName(const std::string& provider) {
  static const std::map<std::string, std::string> kNames = {
      {"google", "Google"}, {"apple", "Apple"}, {"microsoft", "Microsoft"}};
  auto it = kNames.find(provider);
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

std::string OAuthFailure::description() const {
  switch (kind) {
    case Kind::unavailable: return "unavailable(\"" + value + "\")";
    case Kind::generic: return "generic(\"" + value + "\")";
    case Kind::stale: return "stale";
    case Kind::appleNoEmail: return "appleNoEmail";
    case Kind::linkRequired: return "linkRequired";
  }
  return "generic";
}

LocText OAuthFailure::text(const std::string& clicked) const {
  switch (kind) {
    case Kind::unavailable: return {"error.oauthUnavailable", value};
    case Kind::generic: return {"error.oauthGeneric", providerDisplayName(clicked).value_or(clicked)};
    case Kind::stale: return {"error.oauthStale", std::nullopt};
    case Kind::appleNoEmail: return {"error.appleNoEmail", std::nullopt};
    case Kind::linkRequired: return {"error.oauthLinkRequired", std::nullopt};
  }
  return {"error.oauthGeneric", clicked};
}

OAuthReturn OAuthReturn::failureFor(const std::string& error, const std::string& provider) {
  OAuthReturn result;
  result.kind = Kind::failed;
  if (error == "user_cancelled") {
    result.kind = Kind::cancelled;
  } else if (error == "state_expired") {
    result.failure = {OAuthFailure::Kind::stale, ""};
  } else if (error == "apple_no_email") {
    result.failure = {OAuthFailure::Kind::appleNoEmail, ""};
  } else if (error == "link_required") {
    result.failure = {OAuthFailure::Kind::linkRequired, ""};
  } else if (error == "provider_unavailable" && providerDisplayName(provider)) {
    result.failure = {OAuthFailure::Kind::unavailable, *providerDisplayName(provider)};
  } else {
    result.failure = {OAuthFailure::Kind::generic, error};
  }
  return result;
}

OAuthReturn OAuthReturn::parse(const std::optional<std::string>& callback) {
  if (!callback) return {};
  const auto items = queryItems(*callback);
  if (!items) return {};
  // The first occurrence of a name counts.
  std::map<std::string, std::string> query;
  for (const auto& [name, value] : *items) query.emplace(name, value);
  const auto value = [&](const char* name) -> std::optional<std::string> {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
  };

  if (auto error = value("error")) return failureFor(*error, value("provider").value_or(""));
  if (auto pending = value("apple_pending")) {
    if (pending->empty()) return {};
    OAuthReturn result;
    result.kind = Kind::applePending;
    result.code = *pending;
    result.privateEmail = value("private_email") == std::optional<std::string>("1");
    return result;
  }
  if (auto code = value("code"); code && !code->empty()) {
    OAuthReturn result;
    result.kind = Kind::code;
    result.code = *code;
    return result;
  }
  return {};
}

}  // namespace quorbel

namespace quorbel {

std::string OAuthFailure::message(const std::string& clicked) const {
  const auto loc = text(clicked);
  return locString(loc.key, loc.argument);
}

}  // namespace quorbel
