#include "desktop/services/api_error.h"

#include <utility>

namespace quorbel {

std::string prefixScalars(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

ApiError::ApiError(int status, std::string body)
    : status_(status),
      body_(std::move(body)),
      description_("HTTP " + std::to_string(status_) + ": " + prefixCharacters(body_, 200)) {}

}  // namespace quorbel
