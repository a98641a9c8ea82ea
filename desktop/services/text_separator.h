#pragma once

#include <string>
#include <string_view>

namespace quorbel {

// What sets two parts of a line apart, such as a name and the date after
// it: " · ", or " – " where either part holds Arabic-Indic or Persian
// digits. Their zero is a dot, and a middle dot beside such a number reads
// as one more digit ("١١:١٨٠").
std::string separatorBetween(std::string_view before, std::string_view after);

// Whether UTF-8 text holds a digit whose zero is written as a dot.
bool hasDotZeroDigits(std::string_view text);

}  // namespace quorbel
