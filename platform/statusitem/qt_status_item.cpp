#include "platform/statusitem/qt_status_item.h"

#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace quorbel::platform {
namespace {

constexpr std::size_t tintCacheLimit = 200;

}  // namespace

QtStatusItem::QtStatusItem()
    : menu_(std::make_unique<QMenu>()), tray_(std::make_unique<QSystemTrayIcon>()) {
  tray_->setContextMenu(menu_.get());
  QObject::connect(menu_.get(), &QMenu::aboutToShow, [this] {
    if (needsUpdate_) needsUpdate_();
  });
}

QtStatusItem::~QtStatusItem() {
  tray_->hide();
  tray_->setContextMenu(nullptr);
}

bool QtStatusItem::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

QIcon QtStatusItem::tinted(const QIcon& icon) {
  const QColor colour = QGuiApplication::palette().color(QPalette::WindowText);
  if (colour != tint_) {
    tintedByKey_.clear();
    tint_ = colour;
  }
  auto found = tintedByKey_.find(icon.cacheKey());
  if (found != tintedByKey_.end()) return found->second;
  QIcon result;
  for (const QSize& size : icon.availableSizes()) {
    QPixmap pixmap = icon.pixmap(size);
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(0, 0), pixmap.size()), colour);
    painter.end();
    result.addPixmap(pixmap);
  }
  if (tintedByKey_.size() >= tintCacheLimit) tintedByKey_.clear();
  tintedByKey_.emplace(icon.cacheKey(), result);
  return result;
}

void QtStatusItem::setImage(const QIcon& icon, bool isTemplate) {
  tray_->setIcon(isTemplate && !icon.isNull() ? tinted(icon) : icon);
}

void QtStatusItem::setToolTip(const std::string& text) {
  tray_->setToolTip(QString::fromStdString(text));
}

void QtStatusItem::setVisible(bool visible) { tray_->setVisible(visible); }

bool QtStatusItem::isVisible() const { return tray_->isVisible(); }

void QtStatusItem::setMenuNeedsUpdate(std::function<void()> callback) {
  needsUpdate_ = std::move(callback);
}

}  // namespace quorbel::platform
