#include <cstdlib>
#include <cstring>

#include "platform/hotkeys/hot_keys.h"

namespace quorbel::platform {

bool waylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (display != nullptr && *display != '\0') return true;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type != nullptr && std::strcmp(type, "wayland") == 0;
}

std::unique_ptr<HotKeyService> makeDesktopHotKeys(DescribeHotKey describe) {
  // On Wayland the X11 grabs would still succeed on Xwayland and then fire
  // only while one of its windows has the focus: keys that mostly do
  // nothing. The portal's shortcuts, or none.
  if (waylandSession()) return makePortalHotKeys(std::move(describe));
  return makeX11HotKeys();
}

}  // namespace quorbel::platform
