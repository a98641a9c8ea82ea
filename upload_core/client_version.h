#pragma once

#include <string>

namespace quorbel::upload {

// The client version tag sent with every request: "<platform>/<version>" and
// "+<build>" when there is a build other than "0".
struct ClientVersion {
  // Keeps, in order, the letters, marks and numbers of any script, and ".",
  // "-" and "_"; drops everything else.
  static std::string clean(const std::string& text);
  // The cleaned version cut to 32 characters ("0" when nothing is left), the
  // cleaned build cut to 16.
  static std::string tag(const std::string& platform, const std::string& version,
                         const std::string& build);
};

}  // namespace quorbel::upload
