#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace quorbel::platform {

// One picture as a panel reads it (iiay): ARGB32, alpha first, in network
// byte order.
struct StatusIconPixmap {
  int width = 0;
  int height = 0;
  QByteArray argb;
};
using StatusIconPixmaps = QList<StatusIconPixmap>;

// The item's tool tip (sa(iiay)ss): icon name, pictures, title, text.
struct StatusToolTip {
  QString iconName;
  StatusIconPixmaps pixmaps;
  QString title;
  QString text;
};

// One menu entry with its children, as the menu's layout carries it
// ((ia{sv}av)).
struct DbusMenuLayoutItem {
  int id = 0;
  QVariantMap properties;
  QList<DbusMenuLayoutItem> children;
};

// One entry's properties ((ia{sv})).
struct DbusMenuItemProperties {
  int id = 0;
  QVariantMap properties;
};
using DbusMenuItemPropertiesList = QList<DbusMenuItemProperties>;

// One event of a group ((isvu)).
struct DbusMenuEvent {
  int id = 0;
  QString eventId;
  QDBusVariant data;
  uint timestamp = 0;
};
using DbusMenuEvents = QList<DbusMenuEvent>;

// A key binding: each chord is its modifiers then its key (aas).
using DbusMenuShortcut = QList<QStringList>;

// Registers the types above with Qt D-Bus; safe to call more than once.
void registerDbusWireTypes();

QDBusArgument& operator<<(QDBusArgument& arg, const StatusIconPixmap& value);
const QDBusArgument& operator>>(const QDBusArgument& arg, StatusIconPixmap& value);
QDBusArgument& operator<<(QDBusArgument& arg, const StatusToolTip& value);
const QDBusArgument& operator>>(const QDBusArgument& arg, StatusToolTip& value);
QDBusArgument& operator<<(QDBusArgument& arg, const DbusMenuLayoutItem& value);
const QDBusArgument& operator>>(const QDBusArgument& arg, DbusMenuLayoutItem& value);
QDBusArgument& operator<<(QDBusArgument& arg, const DbusMenuItemProperties& value);
const QDBusArgument& operator>>(const QDBusArgument& arg, DbusMenuItemProperties& value);
QDBusArgument& operator<<(QDBusArgument& arg, const DbusMenuEvent& value);
const QDBusArgument& operator>>(const QDBusArgument& arg, DbusMenuEvent& value);

}  // namespace quorbel::platform

Q_DECLARE_METATYPE(quorbel::platform::StatusIconPixmap)
Q_DECLARE_METATYPE(quorbel::platform::StatusToolTip)
Q_DECLARE_METATYPE(quorbel::platform::DbusMenuLayoutItem)
Q_DECLARE_METATYPE(quorbel::platform::DbusMenuItemProperties)
Q_DECLARE_METATYPE(quorbel::platform::DbusMenuEvent)
