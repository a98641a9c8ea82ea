#include "desktop/views/settings_focus.h"

namespace quorbel::views {

const char* SettingsFocus::rawValue(Target) { return "mic"; }

}  // namespace quorbel::views
