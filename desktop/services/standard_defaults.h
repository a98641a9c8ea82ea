#pragma once

#include <memory>

#include "platform/defaults/user_defaults.h"

namespace quorbel {

// The user defaults the application's services share: the JSON file in the
// XDG config folder, opened on first use.
platform::UserDefaults& standardDefaults();
// Replaces the shared defaults (a run that must not touch the user's files).
void useStandardDefaults(std::shared_ptr<platform::UserDefaults> defaults);

}  // namespace quorbel
