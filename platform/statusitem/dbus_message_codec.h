#pragma once

#include <memory>

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "platform/statusitem/dbus_wire_types.h"

struct DBusMessage;
struct DBusMessageIter;

namespace quorbel::platform {

// An object path as a property value (o).
struct DbusObjectPath {
  QString path;
};

// Writes the values the item and its menu hand a panel into a libdbus
// message. A QVariant holds one of QString, bool, int, uint, QStringList,
// DbusMenuShortcut, StatusIconPixmaps, StatusToolTip or DbusObjectPath.
namespace dbus_out {
void string(DBusMessageIter* it, const QString& value);
void variant(DBusMessageIter* it, const QVariant& value);
void properties(DBusMessageIter* it, const QVariantMap& values);  // a{sv}
void layout(DBusMessageIter* it, const DbusMenuLayoutItem& item);  // (ia{sv}av)
void itemPropertiesList(DBusMessageIter* it, const DbusMenuItemPropertiesList& list);  // a(ia{sv})
void intList(DBusMessageIter* it, const QList<int>& values);  // ai
}  // namespace dbus_out

// Reads a call's arguments in order; the caller has checked the signature.
class DbusArgs {
 public:
  explicit DbusArgs(DBusMessage* message);
  ~DbusArgs();
  int int32();
  QString string();
  QStringList stringList();
  QList<int> intList();
  // a(isvu): each event's id and name.
  QList<DbusMenuEvent> events();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The call's error reply with `name` (a D-Bus error name) and `text`.
DBusMessage* dbusErrorReply(DBusMessage* call, const char* name, const QString& text);

}  // namespace quorbel::platform

Q_DECLARE_METATYPE(quorbel::platform::DbusObjectPath)
