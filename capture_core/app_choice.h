#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorbel::capture {

// The user's standing decision about recording one application or site.
// The raw text is what the user defaults and the server store; the
// enumerator's position is its value across the decision core's C interface.
enum class AppChoice : std::int32_t { unasked = 0, record = 1, never = 2 };

std::string_view rawValue(AppChoice choice);

// Exactly "unasked", "record" or "never" (case-sensitive); nothing else.
std::optional<AppChoice> appChoiceFromRaw(std::string_view raw);

constexpr std::int32_t ffiValue(AppChoice choice) { return static_cast<std::int32_t>(choice); }

}  // namespace quorbel::capture
