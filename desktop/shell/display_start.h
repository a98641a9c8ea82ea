#pragma once

#include <optional>

#include "platform/display/display_platform.h"

namespace quorbel {

// The display platform of this start's windows. Where the session offers
// none that can show them, the user is told why (on standard error, in the
// log, and as a desktop notice where a notification server answers) and
// nothing is returned: the start ends there.
std::optional<platform::DisplayChoice> chooseDisplayOrTell(int argc, char** argv);

}  // namespace quorbel
