#include "platform/statusitem/desktop_status_item.h"

#include "platform/statusitem/dbus_status_item.h"
#include "platform/statusitem/qt_status_item.h"

namespace quorbel::platform {

std::unique_ptr<StatusItem> makeDesktopStatusItem() {
  if (DbusStatusItem::watcherPresent()) return std::make_unique<DbusStatusItem>();
  return std::make_unique<QtStatusItem>();
}

}  // namespace quorbel::platform
