#include "desktop/shell/wave_frames.h"

#include <mutex>

#include <QPainter>
#include <QPainterPathStroker>
#include <QPen>
#include <QPixmap>

#include "desktop/services/telemetry.h"
#include "desktop/shell/wave_path.h"

namespace quorbel {
namespace {

constexpr double designScale = 4.0 / 45.0;
constexpr double periodPoints = wavePeriod * designScale;  // 34.5777…
constexpr double leftMargin = 5.0 * designScale;           // 4/9 point
constexpr double lineWidth = 12.0;                         // design units

struct Hooks {
  std::mutex mutex;
  WaveFrames::BitmapMaker maker;
  WaveFrames::FailureReport report;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}
std::atomic<bool> failureReported{false};

QImage makeBitmap(int width, int height) {
  WaveFrames::BitmapMaker maker;
  {
    std::lock_guard lock(hooks().mutex);
    maker = hooks().maker;
  }
  if (maker) return maker(width, height);
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  if (!image.isNull()) image.fill(Qt::transparent);
  return image;
}

void reportMissingScale(int frame, int scale) {
  if (failureReported.exchange(true)) return;
  WaveFrames::FailureReport report;
  {
    std::lock_guard lock(hooks().mutex);
    report = hooks().report;
  }
  if (report) {
    report(frame, scale);
    return;
  }
  Telemetry::critical("кадр значка не собрался: растр или контекст недоступны", "icon.frame",
                      std::nullopt, {{"кадр", frame}, {"масштаб", scale}});
}

// The pen in points: 12 design units wide, round joins, round caps on the
// solid wave and flat ones when dashed. Qt counts dashes in pen widths.
QPen wavePen(bool dashed) {
  QPen pen(QColor(0, 0, 0), lineWidth * designScale);
  pen.setJoinStyle(Qt::RoundJoin);
  pen.setCapStyle(dashed ? Qt::FlatCap : Qt::RoundCap);
  if (dashed) {
    pen.setDashPattern({26.0 / lineWidth, 20.0 / lineWidth});
    pen.setDashOffset(0);
  }
  return pen;
}

// The line's exact outline, filled. A pen drawn straight onto a few points of
// raster flattens the curves coarsely (the wave comes out about 2 % light)
// and lays each dash piece by piece (the dashes about 7 % heavy); the
// outline's curves are flattened finely enough for a 12-point mark, so the
// icon carries the ink the design measures.
QPainterPath waveOutline(const QPainterPath& line, bool dashed) {
  QPainterPathStroker stroker(wavePen(dashed));
  stroker.setCurveThreshold(0.001);
  return stroker.createStroke(line);
}

// One tile's outline at the origin, made once per line kind. Stroking is
// most of a frame's drawing, and every tile of every frame is the same line
// moved sideways: the moved outline fills the same pixels as the moved line
// stroked afresh, at a 264th of the work for a loop.
const QPainterPath& tileOutline(bool dashed) {
  static const QPainterPath solid = waveOutline(waveDesignPath(designScale, designScale), false);
  static const QPainterPath dashes = waveOutline(waveDesignPath(designScale, designScale), true);
  return dashed ? dashes : solid;
}

// The tiles are stroked opaque and faded together afterwards: where two
// tiles or two dashes meet, the faded wave must not grow darker.
void strokeWave(QPainter& painter, double offset, bool dashed, double alpha) {
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0));
  for (double tile : {-periodPoints, 0.0, periodPoints}) {
    painter.drawPath(tileOutline(dashed).translated(tile - offset - leftMargin, 0));
  }
  if (alpha < 1.0) {
    QColor fade(0, 0, 0);
    fade.setAlphaF(static_cast<float>(alpha));
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.fillRect(QRectF(0, 0, WaveFrames::pointWidth, WaveFrames::pointHeight), fade);
    painter.restore();
  }
}

}  // namespace

const QIcon& WaveImage::icon() const {
  if (!icon_) {
    QIcon icon;
    for (const QImage& rep : reps_) {
      QPixmap pixmap = QPixmap::fromImage(rep);
      pixmap.setDevicePixelRatio(static_cast<double>(rep.width()) / size_.width());
      icon.addPixmap(pixmap);
    }
    icon_ = icon;
  }
  return *icon_;
}

WaveImagePtr WaveFrames::image(int frame, Style style) {
  if (!cachedStyle_ || *cachedStyle_ != style) {
    frames_.clear();
    cachedStyle_ = style;
  }
  auto found = frames_.find(frame);
  if (found != frames_.end()) return found->second;
  WaveImagePtr drawn = render(frame, style);
  frames_.emplace(frame, drawn);
  return drawn;
}

void WaveFrames::clear() {
  frames_.clear();
  cachedStyle_.reset();
}

WaveImagePtr WaveFrames::render(int frame, Style style) {
  const double shift = frame * periodPoints / framesPerLoop;
  const double alpha = style.signedOut ? 0.7 : 1.0;
  std::vector<QImage> reps;
  for (int scale : scales) {
    QImage bitmap = makeBitmap(static_cast<int>(pointWidth) * scale,
                               static_cast<int>(pointHeight) * scale);
    QPainter painter;
    if (bitmap.isNull() || !painter.begin(&bitmap)) {
      reportMissingScale(frame, scale);
      continue;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);
    painter.setClipRect(QRectF(0, 0, pointWidth, pointHeight));
    strokeWave(painter, shift, style.signedOut, alpha);
    if (style.dot) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(Qt::black);
      painter.drawEllipse(QRectF(31.5, 0, 3.5, 3.5));
    }
    painter.end();
    bitmap.setDevicePixelRatio(scale);
    reps.push_back(std::move(bitmap));
  }
  return std::make_shared<const WaveImage>(QSizeF(pointWidth, pointHeight), std::move(reps), true);
}

void WaveFrames::setBitmapMaker(BitmapMaker maker) {
  std::lock_guard lock(hooks().mutex);
  hooks().maker = std::move(maker);
}

void WaveFrames::setFailureReport(FailureReport report) {
  std::lock_guard lock(hooks().mutex);
  hooks().report = std::move(report);
}

void WaveFrames::resetFailureReported() { failureReported = false; }

}  // namespace quorbel
