#include "platform/statusitem/qt_status_item.h"

#include <QCursor>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "platform/statusitem/status_badge.h"
#include "platform/workspace/bundle_info.h"

namespace quorbel::platform {
namespace {

constexpr std::size_t badgeCacheLimit = 200;

}  // namespace

QtStatusItem::QtStatusItem()
    : menu_(std::make_unique<QMenu>()), tray_(std::make_unique<QSystemTrayIcon>()) {
  tray_->setContextMenu(menu_.get());
  QObject::connect(menu_.get(), &QMenu::aboutToShow, [this] {
    if (needsUpdate_) needsUpdate_();
  });
  // The item is its menu. An embedded tray icon opens its context menu
  // only on the right button; the left one, the button people try first,
  // opens it as well.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger && !menu_->isVisible()) {
                       menu_->popup(QCursor::pos());
                     }
                   });
}

QtStatusItem::~QtStatusItem() {
  tray_->hide();
  tray_->setContextMenu(nullptr);
}

bool QtStatusItem::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

QIcon QtStatusItem::badged(const QIcon& icon) {
  auto found = badgedByKey_.find(icon.cacheKey());
  if (found != badgedByKey_.end()) return found->second;
  QIcon result;
  for (const int size : statusBadgeSizes) {
    const QImage image = statusBadge(icon, true, size);
    if (!image.isNull()) result.addPixmap(QPixmap::fromImage(image));
  }
  if (badgedByKey_.size() >= badgeCacheLimit) badgedByKey_.clear();
  badgedByKey_.emplace(icon.cacheKey(), result);
  return result;
}

void QtStatusItem::setImage(const QIcon& icon, bool isTemplate) {
  tray_->setIcon(isTemplate && !icon.isNull() ? badged(icon) : icon);
}

void QtStatusItem::setToolTip(const std::string& text) {
  // The application's name first: the tray names the icon by nothing else.
  const QString name =
      QString::fromStdString(BundleInfo::main().string("CFBundleName").value_or("Quorbel"));
  tray_->setToolTip(text.empty() ? name : name + u'\n' + QString::fromStdString(text));
}

void QtStatusItem::setVisible(bool visible) { tray_->setVisible(visible); }

bool QtStatusItem::isVisible() const { return tray_->isVisible(); }

void QtStatusItem::setMenuNeedsUpdate(std::function<void()> callback) {
  needsUpdate_ = std::move(callback);
}

}  // namespace quorbel::platform
