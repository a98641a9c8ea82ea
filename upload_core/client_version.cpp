#include "upload_core/client_version.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace quorbel::upload {
namespace {

bool allowed(UChar32 c) {
  if (c == '.' || c == '-' || c == '_') return true;
  const auto mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

struct BreakClose {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

// The first `limit` user-perceived characters of UTF-8 `text`.
std::string prefixCharacters(const std::string& text, int32_t limit) {
  if (text.empty()) return text;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status),
      &utext_close);
  std::unique_ptr<UBreakIterator, BreakClose> it(
      ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status));
  if (U_FAILURE(status)) return text;
  ubrk_setUText(it.get(), utext.get(), &status);
  if (U_FAILURE(status)) return text;
  int32_t end = ubrk_first(it.get());
  for (int32_t count = 0; count < limit; ++count) {
    const int32_t next = ubrk_next(it.get());
    if (next == UBRK_DONE) return text;
    end = next;
  }
  // On a UTF-8 text the boundaries are byte offsets.
  return text.substr(0, static_cast<std::size_t>(end));
}

}  // namespace

std::string ClientVersion::clean(const std::string& text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && allowed(c)) {
      out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

std::string ClientVersion::tag(const std::string& platform, const std::string& version,
                               const std::string& build) {
  std::string versionPart = prefixCharacters(clean(version), 32);
  const std::string buildPart = prefixCharacters(clean(build), 16);
  if (versionPart.empty()) versionPart = "0";
  std::string out = clean(platform) + "/" + versionPart;
  if (!buildPart.empty() && buildPart != "0") out += "+" + buildPart;
  return out;
}

}  // namespace quorbel::upload
