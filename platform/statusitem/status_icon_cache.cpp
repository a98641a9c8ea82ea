#include "platform/statusitem/status_icon_cache.h"

#include <QImage>
#include <QtEndian>

#include "platform/statusitem/status_badge.h"

namespace quorbel::platform {

StatusIconPixmaps StatusIconCache::encode(const QIcon& icon, bool isTemplate) {
  StatusIconPixmaps list;
  if (icon.isNull()) return list;
  for (const int size : statusBadgeSizes) {
    QImage image = statusBadge(icon, isTemplate, size);
    if (image.isNull()) continue;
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

StatusIconPixmaps StatusIconCache::pixmaps(const QIcon& icon, bool isTemplate) {
  if (icon.isNull()) return {};
  const std::pair<qint64, bool> key{icon.cacheKey(), isTemplate};
  if (auto found = encoded_.find(key); found != encoded_.end()) return found->second;
  StatusIconPixmaps list = encode(icon, isTemplate);
  ++conversions_;
  if (encoded_.size() >= limit) encoded_.clear();
  encoded_.emplace(key, list);
  return list;
}

}  // namespace quorbel::platform
