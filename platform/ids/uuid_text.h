#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quorbel::platform {

// A new random UUID in its standard text form: 36 characters, upper-case
// hexadecimal groups of 8, 4, 4, 4 and 12 joined by hyphens. Recording names,
// device identifiers, aggregate UIDs and multipart boundaries all use it.
std::string newUuidText();

// The 16 raw bytes of a new random UUID.
std::array<std::uint8_t, 16> newUuidBytes();

}  // namespace quorbel::platform
