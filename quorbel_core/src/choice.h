#pragma once

#include <cstdint>

namespace quorbel::core {

// A user's record choice for an application or a site. The C interface maps
// its own integers onto these.
enum class Choice : uint8_t { None = 0, Record = 1, Never = 2 };

inline bool isDecided(Choice c) { return c == Choice::Record || c == Choice::Never; }

}  // namespace quorbel::core
