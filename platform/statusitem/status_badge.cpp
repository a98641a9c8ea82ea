#include "platform/statusitem/status_badge.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPixmap>

namespace quorbel::platform {
namespace {

// The share of the square the marks may span across, and the corner radius.
constexpr double markSpan = 0.84;
constexpr double cornerRadius = 0.22;
// How far each mark grows on every side, in parts of the square.
constexpr double thickening = 0.022;

// The largest bitmap the icon holds, unscaled. QIcon looks pictures up by
// their size in points, so a 2x bitmap is asked for at half its size and
// twice the density.
QImage largestHeld(const QIcon& icon) {
  QImage best;
  for (const QSize& size : icon.availableSizes()) {
    for (const int ratio : {1, 2, 3}) {
      if (size.width() % ratio != 0 || size.height() % ratio != 0) continue;
      const QPixmap pixmap = icon.pixmap(size / ratio, ratio);
      if (pixmap.size() != size) continue;
      if (best.isNull() || pixmap.width() > best.width()) best = pixmap.toImage();
      break;
    }
  }
  return best.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

int strongestAlpha(const QImage& image) {
  int strongest = 0;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) strongest = std::max(strongest, qAlpha(line[x]));
  }
  return strongest;
}

// Where the picture goes in the square: as wide or as tall as `span` of it
// allows, keeping its proportions, centred.
QRectF fitted(QSizeF picture, int size, double span) {
  const double room = size * span;
  const double scale = std::min(room / picture.width(), room / picture.height());
  const QSizeF drawn = picture * scale;
  return {(size - drawn.width()) / 2.0, (size - drawn.height()) / 2.0, drawn.width(), drawn.height()};
}

QImage whiteMarks(const QImage& marks, int size) {
  QImage layer(size, size, QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  QPainter painter(&layer);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF target = fitted(marks.size(), size, markSpan);
  // Drawn over itself around a small circle: every line grows by the
  // circle's radius on each side, its ends and dashes keep their shape.
  const double grow = thickening * size;
  constexpr int steps = 8;
  painter.drawImage(target, marks);
  for (int i = 0; i < steps; ++i) {
    const double angle = 2.0 * M_PI * i / steps;
    painter.drawImage(target.translated(grow * std::cos(angle), grow * std::sin(angle)), marks);
  }
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(layer.rect(), Qt::white);
  // A faded template stays as faded as it was drawn.
  const int alpha = strongestAlpha(marks);
  if (alpha < 255) {
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.fillRect(layer.rect(), QColor(0, 0, 0, alpha));
  }
  return layer;
}

}  // namespace

QColor statusBadgeColour() { return {0x3f, 0x81, 0xe6}; }

QImage statusBadge(const QIcon& icon, bool isTemplate, int size) {
  if (icon.isNull()) return {};
  const QImage held = largestHeld(icon);
  if (held.isNull()) return {};
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (isTemplate) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(statusBadgeColour());
    const double radius = cornerRadius * size;
    painter.drawRoundedRect(QRectF(0, 0, size, size), radius, radius);
    painter.drawImage(0, 0, whiteMarks(held, size));
  } else {
    painter.drawImage(fitted(held.size(), size, 1.0), held);
  }
  painter.end();
  return image;
}

}  // namespace quorbel::platform
