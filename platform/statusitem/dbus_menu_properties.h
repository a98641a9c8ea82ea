#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

class QAction;

namespace quorbel::platform {

// A QAction's text as a dbusmenu label: the mnemonic "&x" becomes "_x", a
// literal "&&" becomes "&" and a literal "_" is doubled.
QString dbusMenuLabel(const QString& text);

// An entry's dbusmenu properties: an action's, or the root's for null.
QVariantMap dbusMenuItemProperties(const QAction* action);

// Only the properties named; all of them for an empty list.
QVariantMap dbusMenuFiltered(QVariantMap properties, const QStringList& names);

// The menu object's introspection data.
QString dbusMenuIntrospection();

}  // namespace quorbel::platform
