#include "ffi/c_string.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quorbel::core {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `at`, or 0 when it is ill-formed;
// `consumed` then says how many bytes the maximal subpart covers (at least 1).
std::size_t sequenceAt(std::string_view s, std::size_t at, std::size_t& consumed) noexcept {
  const auto lead = static_cast<std::uint8_t>(s[at]);
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if (lead == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    need = 2;
  } else if (lead == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return 0;
  }
  std::size_t j = at + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) break;
    const auto c = static_cast<std::uint8_t>(s[j]);
    if (c < lo || c > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  consumed = j - at;
  return consumed == need + 1 ? consumed : 0;
}

char* copyOut(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) std::abort();
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t consumed = 0;
    if (sequenceAt(bytes, i, consumed) == 0) return false;
    i += consumed;
  }
  return true;
}

std::string utf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    if (sequenceAt(bytes, i, consumed) == 0) {
      out += kReplacement;
    } else {
      out.append(bytes.substr(i, consumed));
    }
    i += consumed;
  }
  return out;
}

std::optional<std::string_view> readCString(const char* s, std::string& scratch) {
  if (s == nullptr) return std::nullopt;
  const std::string_view bytes(s);
  if (isValidUtf8(bytes)) return bytes;
  scratch = utf8Lossy(bytes);
  return std::string_view(scratch);
}

char* handOut(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  return copyOut(text);
}

char* handOutOrEmpty(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return copyOut({});
  return copyOut(text);
}

}  // namespace quorbel::core
