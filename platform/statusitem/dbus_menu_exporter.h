#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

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
// menu may be rebuilt with new actions at any time. A rebuild that comes out
// as the panel last saw it is no news: its new actions take over the old
// ones' ids, and the panel's menu stays as it is. One that differs gets new
// ids and a LayoutUpdated; an id whose action has left the menu does
// nothing. Panels size their menu from the layout they hold when it opens,
// so the owner keeps the menu current as its state changes, and the rebuild
// at AboutToShow only confirms it. News a host let pass is told again until
// it reads the layout, and AboutToShow asks it to read whatever it missed.
// Only the calls a panel makes are answered; ids from the bus only ever
// select an action of this menu.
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
  // The menu's content, without ids, to tell a rebuild that changed
  // something from one that did not.
  struct Shape {
    QVariantMap properties;
    std::vector<Shape> children;
    bool operator==(const Shape&) const = default;
  };
  struct Entry {
    QAction* raw = nullptr;
    QPointer<QAction> live;
  };
  void layoutChanged();
  // Sends LayoutUpdated with the current revision.
  void announce();
  void scheduleResend();
  Shape shapeOf(QMenu* menu, std::vector<QAction*>& actions, int depth);
  // Compares the menu with what the panel was last told; tells it when they
  // differ, else hands the old ids to the new actions.
  void reconcile();
  void bind(QAction* action, int id);
  void forgetOnDestroy(QAction* action, int id);
  QVariant dbusProperty(const QString& name) const;

  QMenu& menu_;
  MainLoopBus& bus_;
  std::string path_;
  std::unordered_map<QAction*, int> ids_;
  std::map<int, Entry> actions_;
  int nextId_ = 1;
  unsigned revision_ = 1;
  Shape shape_;
  // The ids of the served layout's entries, in the order shapeOf walks them.
  std::vector<int> servedIds_;
  bool dirty_ = false;
  bool checkPending_ = false;
  // The last revision a host read whole (0: none has yet).
  unsigned read_ = 0;
  static constexpr int kResends = 4;
  static constexpr int kResendAfterMs = 200;
  int resends_ = 0;
  bool resendPending_ = false;
};

}  // namespace quorbel::platform
