#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorbel::platform {

// The role name the logic reads ("AXTabGroup", "AXButton", ...) for an
// AT-SPI role number; "AXUnknown" for a role the logic has no use for.
// Password fields map to "AXSecureTextField", which nothing reads.
std::string_view axRoleForAtspiRole(int atspiRole);

// Text from another process made safe to keep: cut at the first NUL (C
// strings already are) and at `maxBytes`, invalid UTF-8 replaced by U+FFFD.
// Never lets a cut split a character.
std::string foreignText(const char* text, std::size_t maxBytes = 64 * 1024);

}  // namespace quorbel::platform
