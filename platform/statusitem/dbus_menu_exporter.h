#pragma once

#include <map>
#include <unordered_map>

#include <string>

#include <QObject>
#include <QPointer>
#include <QString>

#include "platform/statusitem/dbus_wire_types.h"

class QAction;
class QMenu;
struct DBusMessage;

namespace quorbel::platform {

class MainLoopBus;

// A QMenu as a panel reads it over dbusmenu (com.canonical.dbusmenu). The
// menu may be rebuilt with new actions before every opening: each action
// keeps its id while it lives, and an id whose action has left the menu
// does nothing. Only the calls a panel makes are answered; ids from the bus
// only ever select an action of this menu.
class DbusMenuExporter final : public QObject {
 public:
  // Serves the menu at `path` on `bus`, which outlives the exporter.
  DbusMenuExporter(QMenu& menu, MainLoopBus& bus, std::string path);
  ~DbusMenuExporter() override;

  void handleMessage(DBusMessage* message);

  unsigned revision() const { return revision_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int idFor(QAction* action);
  // The action behind an id while it is in the menu (or one of its
  // submenus); null otherwise.
  QAction* actionFor(int id) const;
  // The menu an id opens: the root for 0, an action's submenu otherwise.
  QMenu* menuFor(int id) const;
  void watch(QMenu* menu);
  QVariantMap itemProperties(QAction* action, const QStringList& names);
  DbusMenuLayoutItem layout(int id, QMenu* menu, QAction* action, int depth, const QStringList& names);
  void collect(QMenu* menu, const QStringList& names, DbusMenuItemPropertiesList& out);
  bool aboutToShow(int id, bool* needUpdate);
  bool event(int id, const QString& eventId);
  void layoutChanged();
  QVariant dbusProperty(const QString& name) const;

  QMenu& menu_;
  MainLoopBus& bus_;
  std::string path_;
  std::unordered_map<QAction*, int> ids_;
  std::map<int, QPointer<QAction>> actions_;
  int nextId_ = 1;
  unsigned revision_ = 1;
  bool updatePending_ = false;
};

// A QAction's text as a dbusmenu label: the mnemonic "&x" becomes "_x", a
// literal "&&" becomes "&" and a literal "_" is doubled.
QString dbusMenuLabel(const QString& text);

}  // namespace quorbel::platform
