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

FittedText fitText(const QFont& font, const QString& content, int width, qreal minimumScale,
                   Qt::TextElideMode mode) {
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
  out.shown = QFontMetrics(out.font).elidedText(content, mode, width);
  out.elided = true;
  return out;
}

QFont ElidedLabel::fittedFont() const {
  return fitText(font(), text(), contentsRect().width(), minimumScale_, elideMode_).font;
}

bool ElidedLabel::isElided() const {
  return fitText(font(), text(), contentsRect().width(), minimumScale_, elideMode_).elided;
}

QString ElidedLabel::shownText() const {
  const auto fitted = fitText(font(), text(), contentsRect().width(), minimumScale_, elideMode_);
  if (!fitted.elided) return fitted.shown;
  // The "…" belongs to the text it cuts: between marks of the text's own
  // direction it stays at the cut, also in a paragraph of the other
  // direction (a Latin host in an Arabic window).
  const QChar mark(text().isRightToLeft() ? 0x200F : 0x200E);
  return mark + fitted.shown + mark;
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = contentsRect();
  const auto fitted = fitText(font(), text(), r.width(), minimumScale_, elideMode_);
  p.setFont(fitted.font);
  p.setPen(palette().color(foregroundRole()));
  const QString shown = shownText();
  const auto align = QStyle::visualAlignment(layoutDirection(), alignment());
  p.drawText(r, static_cast<int>(align) | Qt::TextSingleLine, shown);
}

}  // namespace quorbel::views
