#include "platform/statusitem/status_icon_cache.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QtEndian>

namespace quorbel::platform {
namespace {

// The bitmap the icon holds at `size` device pixels, unscaled. QIcon looks
// pictures up by their size in points, so a 2x bitmap is asked for at half
// its size and twice the density.
QImage heldImage(const QIcon& icon, QSize size) {
  for (const int ratio : {1, 2, 3}) {
    if (size.width() % ratio != 0 || size.height() % ratio != 0) continue;
    const QPixmap pixmap = icon.pixmap(size / ratio, ratio);
    if (pixmap.size() == size) return pixmap.toImage();
  }
  return {};
}

}  // namespace

StatusIconPixmaps StatusIconCache::encode(const QIcon& icon, const QColor* tint) {
  StatusIconPixmaps list;
  if (icon.isNull()) return list;
  for (const QSize& size : icon.availableSizes()) {
    QImage image = heldImage(icon, size).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) continue;
    if (tint != nullptr) {
      QPainter painter(&image);
      painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
      painter.fillRect(image.rect(), *tint);
    }
    image = image.convertToFormat(QImage::Format_ARGB32);
    StatusIconPixmap pixmap{image.width(), image.height(), {}};
    pixmap.argb.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
    auto* out = reinterpret_cast<quint32*>(pixmap.argb.data());
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x) *out++ = qToBigEndian(line[x]);
    }
    list.push_back(std::move(pixmap));
  }
  return list;
}

StatusIconPixmaps StatusIconCache::pixmaps(const QIcon& icon, bool isTemplate, const QColor& tint) {
  if (icon.isNull()) return {};
  if (isTemplate && tint != tint_) {
    // The panel's colours changed: every tinted picture is stale.
    encoded_.clear();
    tint_ = tint;
  }
  const std::pair<qint64, bool> key{icon.cacheKey(), isTemplate};
  if (auto found = encoded_.find(key); found != encoded_.end()) return found->second;
  StatusIconPixmaps list = encode(icon, isTemplate ? &tint : nullptr);
  ++conversions_;
  if (encoded_.size() >= limit) encoded_.clear();
  encoded_.emplace(key, list);
  return list;
}

}  // namespace quorbel::platform
