#pragma once

#include <QByteArray>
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

// One event of a group ((isvu)): the entry and what happened to it; the
// event's data and time are not used.
struct DbusMenuEvent {
  int id = 0;
  QString eventId;
};

// A key binding: each chord is its modifiers then its key (aas).
using DbusMenuShortcut = QList<QStringList>;

}  // namespace quorbel::platform

Q_DECLARE_METATYPE(quorbel::platform::StatusIconPixmap)
Q_DECLARE_METATYPE(quorbel::platform::StatusToolTip)
