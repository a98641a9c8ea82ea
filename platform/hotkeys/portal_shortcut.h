#pragma once

#include <QDBusArgument>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace quorbel::platform {

// One shortcut as the portal's GlobalShortcuts interfaces carry it
// (a(sa{sv})): its name and what the desktop is told of it.
struct PortalShortcut {
  QString name;
  QVariantMap options;
};

inline QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& shortcut) {
  out.beginStructure();
  out << shortcut.name << shortcut.options;
  out.endStructure();
  return out;
}

inline const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& shortcut) {
  in.beginStructure();
  in >> shortcut.name >> shortcut.options;
  in.endStructure();
  return in;
}

}  // namespace quorbel::platform

Q_DECLARE_METATYPE(quorbel::platform::PortalShortcut)
