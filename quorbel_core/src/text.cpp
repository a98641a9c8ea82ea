#include "text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quorbel::core::text {

namespace {

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

char32_t nextScalar(std::string_view s, std::size_t& pos) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
  auto i = static_cast<int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string toScalars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(nextScalar(s, pos));
  return out;
}

std::string fromScalars(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) appendUtf8(out, c);
  return out;
}

std::size_t scalarCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) nextScalar(s, pos);
  return n;
}

std::string toLower(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // UTF-8 -> UTF-16 with U+FFFD for ill-formed bytes, lower-case, and back.
  std::vector<UChar> utf16;
  utf16.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = nextScalar(s, pos);
    if (c >= 0x10000) {
      utf16.push_back(static_cast<UChar>(0xD800 + ((c - 0x10000) >> 10)));
      utf16.push_back(static_cast<UChar>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      utf16.push_back(static_cast<UChar>(c));
    }
  }
  const auto inLength = static_cast<int32_t>(utf16.size());
  std::vector<UChar> lowered(utf16.size() + 16);
  UErrorCode status = U_ZERO_ERROR;
  int32_t outLength = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                   utf16.data(), inLength, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.resize(static_cast<std::size_t>(outLength));
    status = U_ZERO_ERROR;
    outLength = u_strToLower(lowered.data(), outLength, utf16.data(), inLength, "", &status);
  }
  if (U_FAILURE(status)) return std::string(s);
  std::string out;
  out.reserve(static_cast<std::size_t>(outLength) * 2);
  for (std::size_t i = 0; i < static_cast<std::size_t>(outLength); ++i) {
    const char32_t unit = lowered[i];
    const bool pair = unit >= 0xD800 && unit <= 0xDBFF && i + 1 < static_cast<std::size_t>(outLength) &&
                      lowered[i + 1] >= 0xDC00 && lowered[i + 1] <= 0xDFFF;
    if (pair) {
      const char32_t low = lowered[++i];
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool isAlphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(u);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view s) {
  // One forward pass: remember where the first and the last non-blank
  // scalar values lie.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    if (!isWhiteSpace(nextScalar(s, pos))) {
      if (begin == s.size()) begin = at;
      end = pos;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

}  // namespace quorbel::core::text
