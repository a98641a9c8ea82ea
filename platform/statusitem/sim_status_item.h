#pragma once

#include <memory>

#include "platform/statusitem/status_item.h"

namespace quorbel::platform {

// A status item that shows nothing: it keeps what it was handed and counts
// the pictures, so that tests can see what a panel would.
class SimStatusItem final : public StatusItem {
 public:
  SimStatusItem();
  ~SimStatusItem() override;

  void setImage(const QIcon& icon, bool isTemplate) override;
  void setToolTip(const std::string& text) override { toolTip_ = text; }
  void setVisible(bool visible) override { visible_ = visible; }
  bool isVisible() const override { return visible_; }
  QMenu& menu() override { return *menu_; }
  void setMenuNeedsUpdate(std::function<void()> callback) override;

  // Opens the menu as a panel would: the update runs first.
  void openMenu();

  int imageHandOvers() const { return handOvers_; }
  const QIcon& image() const { return image_; }
  bool imageIsTemplate() const { return template_; }
  const std::string& toolTip() const { return toolTip_; }

 private:
  std::unique_ptr<QMenu> menu_;
  std::function<void()> needsUpdate_;
  QIcon image_;
  bool template_ = false;
  int handOvers_ = 0;
  std::string toolTip_;
  bool visible_ = true;
};

}  // namespace quorbel::platform
