// Address-bar text is whatever a web page or a user put there: host
// normalisation and label decoding must take any bytes, and whatever they
// answer must be a usable host.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "idn.h"
#include "sites.h"
#include "text.h"

using namespace quorbel::core;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto decoded = idn::decode(input)) {
    for (char32_t c : *decoded) check(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
  }
  (void)idn::toUnicode(input);

  if (const auto host = normalizeSite(input)) {
    check(!host->empty());
    check(host->find('.') != std::string::npos);
    check(host->front() != '.' && host->back() != '.');
    check(host->find("..") == std::string::npos);
    check(host->find_first_of("/?#@: ") == std::string::npos);
    // Well-formed UTF-8 all through: re-encoding changes nothing.
    check(text::fromScalars(text::toScalars(*host)) == *host);
    (void)catalogKind(*host);
    (void)siteForTelemetry(*host);
    check(siteFingerprint(*host, "salt").size() == 16);
  }
  return 0;
}
