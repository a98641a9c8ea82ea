#pragma once

// Decoding of internationalised host labels ("xn--" Punycode, RFC 3492).
// Written here rather than taken from ICU's IDNA because the host rules need
// a plain decode without IDNA's mapping and validation: a label that fails to
// decode simply stays as written.

#include <optional>
#include <string>
#include <string_view>

namespace quorbel::core::idn {

// Decodes one Punycode label given without its "xn--" prefix. Fails on a
// non-ASCII basic code point, an invalid digit, input ending inside a
// number, 32-bit overflow, or a decoded surrogate or value above U+10FFFF.
std::optional<std::u32string> decode(std::string_view label);

// Replaces each "xn--" label of a dotted host by its decoded form when that
// decodes; every other label stays as it is.
std::string toUnicode(std::string_view host);

}  // namespace quorbel::core::idn
