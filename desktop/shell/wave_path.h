#pragma once

#include <array>

#include <QPainterPath>
#include <QPointF>

namespace quorbel {

// The product's wave mark: one open line of ten cubic curves in a design box
// of 399 × 135 units, y growing downwards. The login header stretches it to
// its frame; the tray icon draws it at 4/45 of its size, which maps the box
// height (135) onto the icon's 12 points exactly. One table serves both.
struct WaveCurve {
  QPointF end;
  QPointF control1;
  QPointF control2;
};

inline constexpr double waveBoxWidth = 399.0;
inline constexpr double waveBoxHeight = 135.0;
// One period of the wave: the line starts at x 5 and ends 389 units later,
// so that tiles laid side by side join.
inline constexpr double wavePeriod = 389.0;

inline constexpr QPointF waveStart{5, 95.0204};
inline constexpr std::array<WaveCurve, 10> waveCurves{{
    {{30.6264, 75.988}, {5, 95.0204}, {17.301, 75.988}},
    {{72.1403, 105.823}, {53.1772, 75.988}, {55.7397, 105.823}},
    {{113.654, 51.2959}, {96.2285, 105.823}, {94.691, 51.2959}},
    {{157.218, 130}, {134.667, 51.2959}, {137.23, 130}},
    {{204.37, 5}, {181.306, 130}, {179.769, 4.99998}},
    {{249.983, 127.943}, {228.97, 5.00002}, {226.408, 127.943}},
    {{293.547, 56.955}, {267.922, 127.943}, {273.559, 56.955}},
    {{327.373, 97.5931}, {313.536, 56.955}, {312.451, 95.4535}},
    {{367.35, 75.988}, {345.312, 100.165}, {349.172, 75.988}},
    {{394.001, 95.5355}, {379.65, 75.988}, {394.001, 95.5355}},
}};

// The wave with every coordinate scaled: x by sx, y by sy (about the origin).
QPainterPath waveDesignPath(double sx, double sy);

}  // namespace quorbel
