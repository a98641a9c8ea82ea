#include "platform/statusitem/dbus_menu_properties.h"

#include <QAction>
#include <QActionGroup>
#include <QKeySequence>
#include <QMenu>

#include "platform/statusitem/dbus_wire_types.h"

namespace quorbel::platform {
namespace {

// Key names as desktop toolkits spell them in a dbusmenu shortcut.
QString keyName(Qt::Key key) {
  switch (key) {
    case Qt::Key_Plus:
      return QStringLiteral("plus");
    case Qt::Key_Minus:
      return QStringLiteral("minus");
    case Qt::Key_Comma:
      return QStringLiteral("comma");
    case Qt::Key_Period:
      return QStringLiteral("period");
    default:
      return QKeySequence(key).toString(QKeySequence::PortableText);
  }
}

DbusMenuShortcut shortcutOf(const QKeySequence& sequence) {
  DbusMenuShortcut chords;
  for (uint i = 0; i < static_cast<uint>(sequence.count()); ++i) {
    const QKeyCombination combination = sequence[i];
    const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
    QStringList chord;
    if (modifiers & Qt::ControlModifier) chord << QStringLiteral("Control");
    if (modifiers & Qt::AltModifier) chord << QStringLiteral("Alt");
    if (modifiers & Qt::ShiftModifier) chord << QStringLiteral("Shift");
    if (modifiers & Qt::MetaModifier) chord << QStringLiteral("Super");
    chord << keyName(combination.key());
    chords << chord;
  }
  return chords;
}

}  // namespace

QString dbusMenuLabel(const QString& text) {
  QString label;
  label.reserve(text.size() + 2);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == u'&') {
      if (i + 1 < text.size() && text[i + 1] == u'&') {
        label += u'&';
        ++i;
      } else if (i + 1 < text.size()) {
        label += u'_';
      }
    } else if (c == u'_') {
      label += QStringLiteral("__");
    } else {
      label += c;
    }
  }
  return label;
}

QVariantMap dbusMenuFiltered(QVariantMap properties, const QStringList& names) {
  if (names.isEmpty()) return properties;
  for (auto it = properties.begin(); it != properties.end();) {
    it = names.contains(it.key()) ? std::next(it) : properties.erase(it);
  }
  return properties;
}

QVariantMap dbusMenuItemProperties(const QAction* action) {
  QVariantMap p;
  if (action == nullptr) {
    p.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    return p;
  }
  p.insert(QStringLiteral("visible"), action->isVisible());
  if (action->isSeparator()) {
    p.insert(QStringLiteral("type"), QStringLiteral("separator"));
    return p;
  }
  p.insert(QStringLiteral("label"), dbusMenuLabel(action->text()));
  p.insert(QStringLiteral("enabled"), action->isEnabled());
  if (const QString icon = action->icon().name(); !icon.isEmpty()) p.insert(QStringLiteral("icon-name"), icon);
  if (action->isCheckable()) {
    const QActionGroup* group = action->actionGroup();
    const bool radio = group != nullptr && group->exclusionPolicy() != QActionGroup::ExclusionPolicy::None;
    p.insert(QStringLiteral("toggle-type"), radio ? QStringLiteral("radio") : QStringLiteral("checkmark"));
    p.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
  }
  if (action->menu() != nullptr) p.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
  if (!action->shortcut().isEmpty()) {
    p.insert(QStringLiteral("shortcut"), QVariant::fromValue(shortcutOf(action->shortcut())));
  }
  return p;
}

QString dbusMenuIntrospection() {
  return QStringLiteral(
      "<interface name=\"com.canonical.dbusmenu\">"
      "<property name=\"Version\" type=\"u\" access=\"read\"/>"
      "<property name=\"TextDirection\" type=\"s\" access=\"read\"/>"
      "<property name=\"Status\" type=\"s\" access=\"read\"/>"
      "<property name=\"IconThemePath\" type=\"as\" access=\"read\"/>"
      "<method name=\"GetLayout\"><arg type=\"i\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/>"
      "<arg type=\"as\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/>"
      "<arg type=\"(ia{sv}av)\" direction=\"out\"/></method>"
      "<method name=\"GetGroupProperties\"><arg type=\"ai\" direction=\"in\"/><arg type=\"as\" direction=\"in\"/>"
      "<arg type=\"a(ia{sv})\" direction=\"out\"/></method>"
      "<method name=\"GetProperty\"><arg type=\"i\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
      "<arg type=\"v\" direction=\"out\"/></method>"
      "<method name=\"Event\"><arg type=\"i\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
      "<arg type=\"v\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/></method>"
      "<method name=\"EventGroup\"><arg type=\"a(isvu)\" direction=\"in\"/>"
      "<arg type=\"ai\" direction=\"out\"/></method>"
      "<method name=\"AboutToShow\"><arg type=\"i\" direction=\"in\"/><arg type=\"b\" direction=\"out\"/></method>"
      "<method name=\"AboutToShowGroup\"><arg type=\"ai\" direction=\"in\"/><arg type=\"ai\" direction=\"out\"/>"
      "<arg type=\"ai\" direction=\"out\"/></method>"
      "<signal name=\"ItemsPropertiesUpdated\"><arg type=\"a(ia{sv})\"/><arg type=\"a(ias)\"/></signal>"
      "<signal name=\"LayoutUpdated\"><arg type=\"u\"/><arg type=\"i\"/></signal>"
      "<signal name=\"ItemActivationRequested\"><arg type=\"i\"/><arg type=\"u\"/></signal>"
      "</interface>");
}

}  // namespace quorbel::platform
