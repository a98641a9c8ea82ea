#include "desktop/shell/wave_path.h"

namespace quorbel {

QPainterPath waveDesignPath(double sx, double sy) {
  auto scaled = [sx, sy](QPointF p) { return QPointF(p.x() * sx, p.y() * sy); };
  QPainterPath path(scaled(waveStart));
  for (const WaveCurve& c : waveCurves) {
    path.cubicTo(scaled(c.control1), scaled(c.control2), scaled(c.end));
  }
  return path;
}

}  // namespace quorbel
