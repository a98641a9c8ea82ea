#pragma once

#include <cstddef>
#include <string>

namespace quorbel::upload {

// The first `limit` user-perceived characters (grapheme clusters) of UTF-8
// `text`, the way people and the telemetry scrubber count them: a flag, an
// accented letter or a family emoji is one character. The whole text when
// it is no longer.
std::string prefixCharacters(const std::string& text, std::size_t limit);

}  // namespace quorbel::upload
