#pragma once

#include <memory>

#include "platform/statusitem/status_item.h"

namespace quorbel::platform {

// The tray item for this desktop, chosen once: our own StatusNotifierItem
// where a panel watches for one on the session bus, else Qt's tray icon
// (the older embedded tray of X11 panels).
std::unique_ptr<StatusItem> makeDesktopStatusItem();

}  // namespace quorbel::platform
