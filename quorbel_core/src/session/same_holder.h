#pragma once

#include <string_view>

namespace quorbel::core {

// Whether two holder names denote the same application: equal after full
// Unicode lower-casing, or one continues the other after a full stop (an
// application and its helper processes, whose identifiers extend its own).
bool sameHolder(std::string_view a, std::string_view b);

// The same test on names already lower-cased.
bool sameLoweredHolder(std::string_view a, std::string_view b) noexcept;

}  // namespace quorbel::core
