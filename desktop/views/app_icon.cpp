#include "desktop/views/app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>

#include "desktop/shell/wave_path.h"

namespace quorbel::views {

namespace {

// In design units of the 256 square.
constexpr double squareInset = 16;
constexpr double squareRadius = 52;
constexpr double waveWidth = 176;
constexpr double lineWidth = 14;
const QColor deep(29, 78, 216);
const QColor light(59, 130, 246);

QRectF square() {
  return {squareInset, squareInset, AppIcon::designSize - 2 * squareInset,
          AppIcon::designSize - 2 * squareInset};
}

// The wave scaled evenly to its width and centred in the square.
QPainterPath wave() {
  const double scale = waveWidth / waveBoxWidth;
  QPainterPath path = waveDesignPath(scale, scale);
  const double half = AppIcon::designSize / 2.0;
  path.translate(half - waveWidth / 2, half - waveBoxHeight * scale / 2);
  return path;
}

QString number(double value) { return QString::number(value, 'f', 3); }

QString point(const QPointF& p) { return number(p.x()) + "," + number(p.y()); }

QString colour(const QColor& c) { return c.name(QColor::HexRgb); }

}  // namespace

std::string AppIcon::svg() {
  // The path is written out from the same curves the application draws, so
  // the installed picture and the drawn one cannot part.
  const QPainterPath path = wave();
  QString d = "M" + point(path.elementAt(0));
  for (int i = 1; i + 2 < path.elementCount(); i += 3) {
    d += " C" + point(path.elementAt(i)) + " " + point(path.elementAt(i + 1)) + " " +
         point(path.elementAt(i + 2));
  }
  const QRectF s = square();
  const QString size = QString::number(designSize);
  const QString text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "\" height=\"" + size +
      "\" viewBox=\"0 0 " + size + " " + size + "\">\n"
      "  <defs>\n"
      "    <linearGradient id=\"fill\" gradientUnits=\"userSpaceOnUse\" x1=\"" +
      number(s.left()) + "\" y1=\"" + number(s.top()) + "\" x2=\"" + number(s.right()) +
      "\" y2=\"" + number(s.bottom()) + "\">\n"
      "      <stop offset=\"0\" stop-color=\"" + colour(deep) + "\"/>\n"
      "      <stop offset=\"1\" stop-color=\"" + colour(light) + "\"/>\n"
      "    </linearGradient>\n"
      "  </defs>\n"
      "  <rect x=\"" + number(s.x()) + "\" y=\"" + number(s.y()) + "\" width=\"" +
      number(s.width()) + "\" height=\"" + number(s.height()) + "\" rx=\"" +
      number(squareRadius) + "\" fill=\"url(#fill)\"/>\n"
      "  <path d=\"" + d + "\" fill=\"none\" stroke=\"#ffffff\" stroke-width=\"" +
      number(lineWidth) + "\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n"
      "</svg>\n";
  return text.toStdString();
}

QImage AppIcon::image(int size) {
  QImage out(size, size, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(static_cast<double>(size) / designSize, static_cast<double>(size) / designSize);
  const QRectF s = square();
  QLinearGradient fill(s.topLeft(), s.bottomRight());
  fill.setColorAt(0, deep);
  fill.setColorAt(1, light);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(s, squareRadius, squareRadius);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(Qt::white, lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(wave());
  return out;
}

QIcon AppIcon::icon() {
  QIcon out;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) out.addPixmap(QPixmap::fromImage(image(size)));
  return out;
}

}  // namespace quorbel::views
