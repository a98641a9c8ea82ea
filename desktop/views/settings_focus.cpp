#include "desktop/views/settings_focus.h"

namespace quorbel::views {

const char* SettingsFocus::rawValue(Target target) {
  return target == Target::mic ? "mic" : "permissions";
}

SettingsFocus& SettingsFocus::shared() {
  static SettingsFocus focus;
  return focus;
}

}  // namespace quorbel::views
