#include "platform/statusitem/dbus_wire_types.h"

#include <QDBusMetaType>

namespace quorbel::platform {

void registerDbusWireTypes() {
  static const bool registered = [] {
    qDBusRegisterMetaType<StatusIconPixmap>();
    qDBusRegisterMetaType<StatusIconPixmaps>();
    qDBusRegisterMetaType<StatusToolTip>();
    qDBusRegisterMetaType<DbusMenuLayoutItem>();
    qDBusRegisterMetaType<DbusMenuItemProperties>();
    qDBusRegisterMetaType<DbusMenuItemPropertiesList>();
    qDBusRegisterMetaType<DbusMenuEvent>();
    qDBusRegisterMetaType<DbusMenuEvents>();
    qDBusRegisterMetaType<DbusMenuShortcut>();
    return true;
  }();
  (void)registered;
}

QDBusArgument& operator<<(QDBusArgument& arg, const StatusIconPixmap& value) {
  arg.beginStructure();
  arg << value.width << value.height << value.argb;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, StatusIconPixmap& value) {
  arg.beginStructure();
  arg >> value.width >> value.height >> value.argb;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const StatusToolTip& value) {
  arg.beginStructure();
  arg << value.iconName << value.pixmaps << value.title << value.text;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, StatusToolTip& value) {
  arg.beginStructure();
  arg >> value.iconName >> value.pixmaps >> value.title >> value.text;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const DbusMenuLayoutItem& value) {
  arg.beginStructure();
  arg << value.id << value.properties;
  arg.beginArray(QMetaType::fromType<QDBusVariant>());
  for (const DbusMenuLayoutItem& child : value.children) {
    arg << QDBusVariant(QVariant::fromValue(child));
  }
  arg.endArray();
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DbusMenuLayoutItem& value) {
  arg.beginStructure();
  arg >> value.id >> value.properties;
  value.children.clear();
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    DbusMenuLayoutItem item;
    child.variant().value<QDBusArgument>() >> item;
    value.children.push_back(item);
  }
  arg.endArray();
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const DbusMenuItemProperties& value) {
  arg.beginStructure();
  arg << value.id << value.properties;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DbusMenuItemProperties& value) {
  arg.beginStructure();
  arg >> value.id >> value.properties;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const DbusMenuEvent& value) {
  arg.beginStructure();
  arg << value.id << value.eventId << value.data << value.timestamp;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DbusMenuEvent& value) {
  arg.beginStructure();
  arg >> value.id >> value.eventId >> value.data >> value.timestamp;
  arg.endStructure();
  return arg;
}

}  // namespace quorbel::platform
