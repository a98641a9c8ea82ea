#pragma once

#include <functional>
#include <string>

#include <QIcon>

class QMenu;

namespace quorbel::platform {

// The application's item in the desktop's tray: a picture, a tool tip, a
// visibility and a menu that its owner rebuilds just before it opens.
class StatusItem {
 public:
  virtual ~StatusItem() = default;

  // A template picture is black with alpha; the item tints it to suit the
  // panel. An empty icon clears the picture.
  virtual void setImage(const QIcon& icon, bool isTemplate) = 0;
  // Empty: no tool tip.
  virtual void setToolTip(const std::string& text) = 0;
  virtual void setVisible(bool visible) = 0;
  virtual bool isVisible() const = 0;
  // The item's menu; it stays the same object for the item's life.
  virtual QMenu& menu() = 0;
  // Runs just before the menu opens (also while it is being opened by a
  // panel over D-Bus), so that its owner can rebuild it.
  virtual void setMenuNeedsUpdate(std::function<void()> callback) = 0;
};

}  // namespace quorbel::platform
