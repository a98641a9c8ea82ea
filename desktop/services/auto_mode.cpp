#include "desktop/services/auto_mode.h"

#include "platform/defaults/user_defaults.h"

namespace quorbel {

std::optional<AutoMode> autoModeFromRaw(std::int64_t raw) {
  if (raw < 0 || raw > 2) return std::nullopt;
  return static_cast<AutoMode>(raw);
}

AutoMode storedAutoMode(const platform::UserDefaults& defaults) {
  const auto raw = defaults.integerFor("autoMode");
  if (!raw) return AutoMode::semi;
  return autoModeFromRaw(*raw).value_or(AutoMode::semi);
}

std::string autoModeName(AutoMode mode) {
  switch (mode) {
    case AutoMode::off: return "off";
    case AutoMode::semi: return "semi";
    case AutoMode::full: return "full";
  }
  return "semi";
}

}  // namespace quorbel
