#pragma once

#include <map>
#include <optional>
#include <string>
#include <strings.h>

namespace quorbel::upload {

// Header names compare without regard to case, as HTTP does.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};
using HeaderMap = std::map<std::string, std::string, HeaderNameLess>;

// The header set of a request to the application's own servers.
struct RequestHeaders {
  static constexpr const char* versionField = "X-Client-Version";

  // Starts from the extra headers, then sets "Authorization" (when a bearer
  // is given, even an empty one), "Content-Type" (when given) and always
  // "X-Client-Version": the fixed headers win over extra ones of the same
  // name, whatever their case.
  static HeaderMap build(const std::string& clientVersion,
                         const std::optional<std::string>& bearer,
                         const std::optional<std::string>& contentType,
                         const HeaderMap& extra = {});
};

}  // namespace quorbel::upload
