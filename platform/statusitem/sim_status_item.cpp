#include "platform/statusitem/sim_status_item.h"

#include <QMenu>

namespace quorbel::platform {

SimStatusItem::SimStatusItem() : menu_(std::make_unique<QMenu>()) {
  QObject::connect(menu_.get(), &QMenu::aboutToShow, [this] {
    if (needsUpdate_) needsUpdate_();
  });
}

SimStatusItem::~SimStatusItem() = default;

void SimStatusItem::setImage(const QIcon& icon, bool isTemplate) {
  image_ = icon;
  template_ = isTemplate;
  ++handOvers_;
}

void SimStatusItem::setMenuNeedsUpdate(std::function<void()> callback) {
  needsUpdate_ = std::move(callback);
}

void SimStatusItem::openMenu() { emit menu_->aboutToShow(); }

}  // namespace quorbel::platform
