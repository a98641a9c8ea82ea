#include "desktop/views/login_header.h"

#include <QLinearGradient>
#include <QPainter>

#if __has_include("desktop/views/quorbel_wave.h")
#include "desktop/views/quorbel_wave.h"
#define QUORBEL_HAS_WAVE 1
#endif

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
#ifdef QUORBEL_HAS_WAVE
  p.drawPath(QuorbelWave{}.path(frame));
#endif
}

}  // namespace quorbel::views
