#include "upload_core/client_version.h"

#include "upload_core/text_prefix.h"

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
