#include "desktop/services/text_separator.h"

namespace quorbel {

bool hasDotZeroDigits(std::string_view text) {
  // U+0660–U+0669 are D9 A0–D9 A9 in UTF-8, U+06F0–U+06F9 are DB B0–DB B9.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if ((lead == 0xD9 && next >= 0xA0 && next <= 0xA9) || (lead == 0xDB && next >= 0xB0 && next <= 0xB9)) {
      return true;
    }
  }
  return false;
}

std::string separatorBetween(std::string_view before, std::string_view after) {
  return hasDotZeroDigits(before) || hasDotZeroDigits(after) ? " \u2013 " : " \u00B7 ";
}

}  // namespace quorbel
