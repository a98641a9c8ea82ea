#include "desktop/views/quorbel_wave.h"

#include "desktop/shell/wave_path.h"

namespace quorbel {

QPainterPath QuorbelWave::path(const QRectF& rect) const {
  QPainterPath path = waveDesignPath(rect.width() / waveBoxWidth, rect.height() / waveBoxHeight);
  path.translate(rect.topLeft());
  return path;
}

}  // namespace quorbel
