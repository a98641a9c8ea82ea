#include "platform/ids/uuid_text.h"

#include <uuid/uuid.h>

#include <cstring>

namespace quorbel::platform {

std::string newUuidText() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37] = {};
  uuid_unparse_upper(raw, text);
  return text;
}

std::array<std::uint8_t, 16> newUuidBytes() {
  uuid_t raw;
  uuid_generate_random(raw);
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), raw, bytes.size());
  return bytes;
}

}  // namespace quorbel::platform
