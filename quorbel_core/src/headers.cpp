#include "headers.h"

#include <algorithm>

namespace quorbel::core::headers {

namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

std::string keepTagCharacters(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<Header> requestHeaders(std::string_view tag, std::optional<std::string_view> token,
                                   const std::vector<Header>& extra) {
  std::vector<Header> out;
  out.reserve(extra.size() + 2);
  for (const Header& header : extra) {
    if (!equalsIgnoringAsciiCase(header.first, kClientVersion)) out.push_back(header);
  }
  if (token) out.emplace_back(kAuthorization, "Bearer " + std::string(*token));
  out.emplace_back(kClientVersion, tag);
  return out;
}

std::string clientVersionTag(std::string_view platform, std::string_view version,
                             std::string_view build) {
  std::string cleanVersion = keepTagCharacters(version).substr(0, 32);
  if (cleanVersion.empty()) cleanVersion = "0";
  const std::string cleanBuild = keepTagCharacters(build).substr(0, 16);
  std::string tag = keepTagCharacters(platform) + "/" + cleanVersion;
  if (!cleanBuild.empty() && cleanBuild != "0") tag += "+" + cleanBuild;
  return tag;
}

}  // namespace quorbel::core::headers
