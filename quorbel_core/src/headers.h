#pragma once

// The headers of a request to the product's servers and the client version
// tag they carry.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorbel::core::headers {

using Header = std::pair<std::string, std::string>;

inline constexpr std::string_view kAuthorization = "Authorization";
inline constexpr std::string_view kClientVersion = "X-Client-Version";

// The extra headers in order (any X-Client-Version among them dropped, in
// whatever letter case), then the bearer token when given, then the tag.
std::vector<Header> requestHeaders(std::string_view tag, std::optional<std::string_view> token,
                                   const std::vector<Header>& extra);

// "<platform>/<version>[+<build>]", each part reduced to ASCII letters,
// digits, ".", "-" and "_"; the version cut to 32 characters ("0" when
// empty), the build cut to 16 and left out when empty or "0".
std::string clientVersionTag(std::string_view platform, std::string_view version,
                             std::string_view build);

}  // namespace quorbel::core::headers
