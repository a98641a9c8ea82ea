#include "desktop/views/elided_label.h"

#include <QPainter>
#include <QStyle>

namespace quorbel::views {

ElidedLabel::ElidedLabel(const QString& content, QWidget* parent) : QLabel(content, parent) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setWordWrap(false);
}

QSize ElidedLabel::minimumSizeHint() const {
  return {0, QLabel::minimumSizeHint().height()};
}

FittedText fitText(const QFont& font, const QString& content, int width, qreal minimumScale) {
  FittedText out{font, content, false};
  if (width <= 0) {
    out.shown.clear();
    out.elided = !content.isEmpty();
    return out;
  }
  if (QFontMetrics(font).horizontalAdvance(content) <= width) return out;
  if (minimumScale < 1.0) {
    const qreal full = font.pointSizeF() > 0 ? font.pointSizeF() : font.pixelSize();
    const bool points = font.pointSizeF() > 0;
    auto sized = [&](qreal size) {
      QFont f = font;
      if (points) {
        f.setPointSizeF(size);
      } else {
        f.setPixelSize(std::max(1, static_cast<int>(size)));
      }
      return f;
    };
    const qreal floor = full * minimumScale;
    for (qreal size = full; size >= floor - 1e-6; size -= points ? 0.1 : 1.0) {
      out.font = sized(std::max(size, floor));
      if (QFontMetrics(out.font).horizontalAdvance(content) <= width) return out;
      if (size <= floor) break;
    }
  }
  out.shown = QFontMetrics(out.font).elidedText(content, Qt::ElideRight, width);
  out.elided = true;
  return out;
}

QFont ElidedLabel::fittedFont() const {
  return fitText(font(), text(), contentsRect().width(), minimumScale_).font;
}

bool ElidedLabel::isElided() const {
  return fitText(font(), text(), contentsRect().width(), minimumScale_).elided;
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = contentsRect();
  const auto fitted = fitText(font(), text(), r.width(), minimumScale_);
  p.setFont(fitted.font);
  p.setPen(palette().color(foregroundRole()));
  const QString& shown = fitted.shown;
  const auto align = QStyle::visualAlignment(layoutDirection(), alignment());
  p.drawText(r, static_cast<int>(align) | Qt::TextSingleLine, shown);
}

}  // namespace quorbel::views
