#pragma once

#include <map>
#include <memory>


#include "platform/statusitem/status_item.h"

class QSystemTrayIcon;

namespace quorbel::platform {

// The tray item of Linux desktops: a StatusNotifierItem with its menu
// exported over dbusmenu where a panel watches for one, the older embedded
// tray icon elsewhere (both through QSystemTrayIcon).
class QtStatusItem final : public StatusItem {
 public:
  QtStatusItem();
  ~QtStatusItem() override;

  void setImage(const QIcon& icon, bool isTemplate) override;
  void setToolTip(const std::string& text) override;
  void setVisible(bool visible) override;
  bool isVisible() const override;
  QMenu& menu() override { return *menu_; }
  void setMenuNeedsUpdate(std::function<void()> callback) override;

  // Whether the desktop shows tray items at all.
  static bool available();

 private:
  QIcon badged(const QIcon& icon);

  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::function<void()> needsUpdate_;
  // The template pictures on their badge, so that an animation loop draws
  // each frame once.
  std::map<qint64, QIcon> badgedByKey_;
};

}  // namespace quorbel::platform
