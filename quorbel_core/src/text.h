#pragma once

// Unicode helpers shared by the catalogues and the tab reader. Strings are
// UTF-8 throughout the core; ICU supplies the character properties and the
// full lower-casing so that every module folds case the same way.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorbel::core::text {

// Decodes one scalar value at `pos` and moves `pos` past it. An ill-formed
// sequence yields U+FFFD and consumes its maximal ill-formed part (at least
// one byte), so every input terminates.
char32_t nextScalar(std::string_view s, std::size_t& pos);

void appendUtf8(std::string& out, char32_t c);

std::u32string toScalars(std::string_view s);
std::string fromScalars(std::u32string_view s);

// Number of scalar values, each ill-formed part counting as one.
std::size_t scalarCount(std::string_view s);

// Full Unicode lower-casing in the root locale (one character may become
// several, e.g. U+0130). Pure ASCII input takes a fast path with the same
// result.
std::string toLower(std::string_view s);

// Unicode White_Space property.
bool isWhiteSpace(char32_t c);

// Letters and numbers in the Unicode sense: Alphabetic, or any Number
// category.
bool isAlphanumeric(char32_t c);

// Drops Unicode white space from both ends.
std::string_view trim(std::string_view s);

}  // namespace quorbel::core::text
