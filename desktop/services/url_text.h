#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorbel {

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// The unreserved characters of RFC 3986.
inline constexpr std::string_view kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// Percent-encodes every byte outside `keep` (upper-case hexadecimal).
std::string percentEncode(std::string_view text, std::string_view keep = kUnreserved);
// Decodes %XX escapes; a malformed escape stays as written. "+" stays "+".
std::string percentDecode(std::string_view text);

// "name=value&…" with every name and value percent-encoded.
std::string encodeQuery(const QueryItems& items);

// The query items of an address, in order: the text after the first "?" up to
// a "#", split at "&", each item at its first "="; an item without "=" has an
// empty value. Absent when the address has no query or an empty one.
std::optional<QueryItems> queryItems(std::string_view address);

// `base` with `path` appended as a relative path ("https://h" + "auth/me" →
// "https://h/auth/me"), keeping exactly one "/" between them.
std::string appendPath(std::string_view base, std::string_view path);

// Parts of an absolute address, as libcurl's parser reads them; absent when
// the text is not an address. The scheme and host come back lower-cased.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;
};
std::optional<UrlParts> parseUrl(const std::string& address);

}  // namespace quorbel
