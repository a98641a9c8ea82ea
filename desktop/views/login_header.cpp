#include "desktop/views/login_header.h"

#include <QLinearGradient>
#include <QPainter>

#include "desktop/views/quorbel_wave.h"

namespace quorbel::views {

WaveMarkView::WaveMarkView(QWidget* parent) : QWidget(parent) {
  setFixedSize(markWidth, markHeight);
}

void WaveMarkView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF frame(rect());
  // The gradient runs along the reading direction.
  const bool mirrored = layoutDirection() == Qt::RightToLeft;
  QLinearGradient gradient(mirrored ? frame.topRight() : frame.topLeft(),
                           mirrored ? frame.topLeft() : frame.topRight());
  gradient.setColorAt(0.0, QColor(29, 78, 216));
  gradient.setColorAt(0.514, QColor(29, 78, 216));
  gradient.setColorAt(0.798, QColor(96, 165, 250));
  gradient.setColorAt(1.0, QColor(251, 146, 60));
  p.setPen(QPen(QBrush(gradient), lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(QuorbelWave{}.path(frame));
}

}  // namespace quorbel::views
