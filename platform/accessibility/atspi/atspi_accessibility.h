#pragma once

#include <memory>

#include "platform/accessibility/accessibility.h"

namespace quorbel::platform {

// The accessibility service over the desktop's AT-SPI bus (libatspi), or
// null when no accessibility bus answers on the session bus. Applications
// are found by pid among the desktop's children; roles and states are
// mapped onto the attribute names the logic reads (see atspi_roles.h).
std::shared_ptr<Accessibility> makeAtspiAccessibility();

}  // namespace quorbel::platform
