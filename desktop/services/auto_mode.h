#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorbel {

namespace platform {
class UserDefaults;
}

// When the application records by itself: never, asking at once about
// unknown sources, or asking only after a while.
enum class AutoMode : int { off = 0, semi = 1, full = 2 };

std::optional<AutoMode> autoModeFromRaw(std::int64_t raw);
// The stored "autoMode": semi when absent, not an integer or out of range.
// Everything that reads the setting reads it through here, so the settings
// window and the reports never disagree about a stored value.
AutoMode storedAutoMode(const platform::UserDefaults& defaults);
// "off", "semi", "full".
std::string autoModeName(AutoMode mode);

}  // namespace quorbel
