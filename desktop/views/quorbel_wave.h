#pragma once

#include <QPainterPath>
#include <QRectF>

namespace quorbel {

// The wave mark as a shape: the design box stretched to any rectangle, each
// axis on its own. Only ever stroked; the caller picks pen and colour in its
// own units, so a larger frame does not thicken the line.
struct QuorbelWave {
  QPainterPath path(const QRectF& rect) const;
};

}  // namespace quorbel
