#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorbel::core {

// Whether the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes) noexcept;

// The bytes as UTF-8 with every ill-formed sequence (each maximal subpart
// of one) replaced by U+FFFD.
std::string utf8Lossy(std::string_view bytes);

// A caller's C string as UTF-8 text, or nothing for null. Well-formed input
// is viewed in place without a copy; otherwise the repaired text is built in
// `scratch`, which must outlive the view.
std::optional<std::string_view> readCString(const char* s, std::string& scratch);

// A string for the caller, who releases it with qor_string_free; null when
// the text holds a NUL byte, which a C string cannot carry.
char* handOut(std::string_view text);

// As handOut, but text with a NUL byte comes out as the empty string.
char* handOutOrEmpty(std::string_view text);

}  // namespace quorbel::core
