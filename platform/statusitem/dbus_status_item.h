#pragma once

#include <memory>

#include <QObject>
#include <QString>

#include "platform/statusitem/dbus_wire_types.h"
#include "platform/statusitem/status_icon_cache.h"
#include "platform/statusitem/status_item.h"

struct DBusMessage;

namespace quorbel::platform {

class DbusMenuExporter;
class MainLoopBus;

// The tray item of desktops whose panel watches for StatusNotifierItems on
// the session bus, with its menu over dbusmenu. Every picture is drawn
// square in the panel's form once and kept, so an animation frame costs one
// NewIcon signal and one reply from bytes already made. Shown, the item owns
// a name of its own and registers it with the watcher, again whenever a
// (re)started panel takes the watcher's name; hidden, it gives the name up.
// Its bus traffic is served on the main loop (MainLoopBus), so a frame is a
// timer wake that writes NewIcon and a socket wake that answers the fetch.
class DbusStatusItem final : public QObject, public StatusItem {
 public:
  static constexpr const char* itemPath = "/StatusNotifierItem";
  static constexpr const char* menuPath = "/MenuBar";

  // Whether a StatusNotifierWatcher is on the session bus now.
  static bool watcherPresent();

  DbusStatusItem();
  ~DbusStatusItem() override;

  void setImage(const QIcon& icon, bool isTemplate) override;
  void setToolTip(const std::string& text) override;
  void setVisible(bool visible) override;
  bool isVisible() const override { return visible_; }
  QMenu& menu() override { return *menu_; }
  void setMenuNeedsUpdate(std::function<void()> callback) override;


  // The name the item is registered under while shown.
  const QString& serviceName() const { return service_; }
  const StatusIconCache& iconCache() const { return cache_; }

 private:
  void registerWithWatcher();
  void handleMessage(DBusMessage* message);
  void ownerChanged(DBusMessage* message);
  void emitSignal(const char* name, const char* status = nullptr);
  bool requestName(bool own);
  QVariant property(const QString& name) const;
  void popUpMenu(int x, int y);

  std::unique_ptr<MainLoopBus> bus_;
  QString service_;
  QString title_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<DbusMenuExporter> exporter_;
  std::function<void()> needsUpdate_;
  StatusIconCache cache_;
  QIcon icon_;
  bool template_ = false;
  StatusIconPixmaps pixmaps_;
  QString toolTip_;
  bool visible_ = false;
};

}  // namespace quorbel::platform
