#include "desktop/views/symbol.h"

#include <QPainter>
#include <QPainterPath>

namespace quorbel::views {

namespace {

void draw(QPainter& p, Symbol symbol, const QColor& color, qreal s) {
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(s * 0.06, s * 0.06, s * 0.88, s * 0.88);
  const qreal line = std::max<qreal>(1.2, s * 0.1);
  QPen pen(color, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  switch (symbol) {
    case Symbol::checkmarkCircleFill:
    case Symbol::xmarkCircleFill: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(box);
      // The mark is cut out of the disc.
      p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
      p.setPen(QPen(Qt::black, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      if (symbol == Symbol::checkmarkCircleFill) {
        QPainterPath tick;
        tick.moveTo(s * 0.3, s * 0.52);
        tick.lineTo(s * 0.44, s * 0.66);
        tick.lineTo(s * 0.7, s * 0.36);
        p.drawPath(tick);
      } else {
        p.drawLine(QPointF(s * 0.35, s * 0.35), QPointF(s * 0.65, s * 0.65));
        p.drawLine(QPointF(s * 0.65, s * 0.35), QPointF(s * 0.35, s * 0.65));
      }
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
      break;
    }
    case Symbol::circleDashed: {
      pen.setDashPattern({1.5, 1.5});
      pen.setCapStyle(Qt::FlatCap);
      p.setPen(pen);
      p.drawEllipse(box.adjusted(line / 2, line / 2, -line / 2, -line / 2));
      break;
    }
    case Symbol::questionmarkCircle: {
      p.setPen(QPen(color, line * 0.8));
      p.drawEllipse(box.adjusted(line / 2, line / 2, -line / 2, -line / 2));
      QFont f = p.font();
      f.setPixelSize(static_cast<int>(s * 0.6));
      f.setBold(true);
      p.setFont(f);
      p.drawText(box, Qt::AlignCenter, QStringLiteral("?"));
      break;
    }
    case Symbol::gCircleFill: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(box);
      p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
      QFont f = p.font();
      f.setPixelSize(static_cast<int>(s * 0.62));
      f.setBold(true);
      p.setFont(f);
      p.setPen(Qt::black);
      p.drawText(box, Qt::AlignCenter, QStringLiteral("G"));
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
      break;
    }
    case Symbol::squareGrid2x2Fill: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      const qreal gap = s * 0.08;
      const qreal cell = (box.width() - gap) / 2;
      for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 2; ++col) {
          p.drawRoundedRect(QRectF(box.left() + col * (cell + gap), box.top() + row * (cell + gap),
                                   cell, cell),
                            s * 0.06, s * 0.06);
        }
      }
      break;
    }
    case Symbol::arrowRight: {
      pen.setWidthF(line * 1.3);
      p.setPen(pen);
      p.drawLine(QPointF(s * 0.15, s * 0.5), QPointF(s * 0.85, s * 0.5));
      p.drawLine(QPointF(s * 0.55, s * 0.22), QPointF(s * 0.85, s * 0.5));
      p.drawLine(QPointF(s * 0.55, s * 0.78), QPointF(s * 0.85, s * 0.5));
      break;
    }
  }
}

}  // namespace

QPixmap symbolPixmap(Symbol symbol, const QColor& color, int size, qreal scale) {
  QPixmap pixmap(QSize(size, size) * scale);
  pixmap.setDevicePixelRatio(scale);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  draw(p, symbol, color, size);
  return pixmap;
}

SymbolView::SymbolView(Symbol symbol, const QColor& color, int size, QWidget* parent)
    : QWidget(parent), symbol_(symbol), color_(color), size_(size) {
  setFixedSize(size, size);
}

void SymbolView::set(Symbol symbol, const QColor& color) {
  symbol_ = symbol;
  color_ = color;
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (layoutDirection() == Qt::RightToLeft && symbol_ == Symbol::arrowRight) {
    // The arrow points along the reading direction.
    p.translate(width(), 0);
    p.scale(-1, 1);
  }
  draw(p, symbol_, color_, size_);
}

}  // namespace quorbel::views
