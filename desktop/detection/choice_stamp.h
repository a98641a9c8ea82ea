#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorbel {

// Times of choices on the wire: ISO 8601 in UTC with three fractional digits
// ("2024-05-01T09:30:00.125Z"). Writing keeps whole milliseconds and reading
// gives them back as k/1000.0, the very double the store keeps, so a time
// that makes the round trip compares equal to the one that was sent.
namespace ChoiceStamp {

// Seconds since 1970 → text, rounded to the millisecond.
std::string write(double secondsSince1970);

// Text → seconds since 1970. Takes the form with fractional seconds and the
// plain one, "Z" or a "+hh:mm"/"-hh:mm" offset; anything else is nothing.
std::optional<double> read(std::string_view text);

}  // namespace ChoiceStamp

}  // namespace quorbel
