#include "upload_core/text_prefix.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstdint>
#include <memory>

namespace quorbel::upload {

namespace {

struct BreakClose {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

}  // namespace

std::string prefixCharacters(const std::string& text, std::size_t limit) {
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
  for (std::size_t count = 0; count < limit; ++count) {
    const int32_t next = ubrk_next(it.get());
    if (next == UBRK_DONE) return text;
    end = next;
  }
  // On a UTF-8 text the boundaries are byte offsets.
  return text.substr(0, static_cast<std::size_t>(end));
}

}  // namespace quorbel::upload
