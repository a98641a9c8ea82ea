#include "desktop/diagnostics/wave_frame_checks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include <QPainter>

namespace quorbel::WaveFrameChecks {
namespace {

using Style = WaveFrames::Style;
constexpr int frames = WaveFrames::framesPerLoop;
constexpr std::array<Style, 4> allStyles{{{false, false}, {false, true}, {true, false}, {true, true}}};

struct Reference {
  bool dashed;
  std::array<double, 4> inks;
};
// Ink of the 2x bitmap blown up on the canvas: the mark's designed weight,
// solid and dashed.
constexpr std::array<Reference, 2> references{{
    {false, {0.17113, 0.17116, 0.17199, 0.17174}},
    {true, {0.06786, 0.06794, 0.06777, 0.06793}},
}};

std::string yesNo(bool dashed) { return dashed ? "да" : "нет"; }

// Keeps the format a literal, so that the compiler checks its arguments.
#define QOR_FORMATTED(...)                          \
  ([&] {                                            \
    char buffer[256];                               \
    std::snprintf(buffer, sizeof buffer, __VA_ARGS__); \
    return std::string(buffer);                     \
  }())

std::vector<QImage> repsOf(const Source& source, WaveFrames& cache, int frame, Style style) {
  WaveImagePtr image = source(cache, frame, style);
  return image ? reps(*image) : std::vector<QImage>{};
}

WaveFrameChecks::CanvasMaker& canvasMaker() {
  static WaveFrameChecks::CanvasMaker maker;
  return maker;
}

QImage largestOrBlank(const std::vector<QImage>& list) {
  if (!list.empty()) return list.back();
  QImage blank(1, 1, QImage::Format_ARGB32_Premultiplied);
  if (!blank.isNull()) blank.fill(Qt::transparent);
  return blank;
}

}  // namespace

void setCanvasMaker(CanvasMaker maker) { canvasMaker() = std::move(maker); }

bool dotShows(double gain) { return gain > leastDotGain; }
bool seamJerks(double seam, double median) { return seam > 1.5 * median; }
bool scalesDisagree(double small, double large) {
  return std::fabs(small - large) > 0.1 * std::max(small, large);
}
bool shapeDrifted(double ink, double reference) { return std::fabs(ink - reference) > 0.03 * reference; }

Source realFrames() {
  return [](WaveFrames& cache, int frame, Style style) { return cache.image(frame, style); };
}

std::vector<QImage> reps(const WaveImage& image) {
  std::vector<QImage> list;
  for (const QImage& rep : image.reps()) {
    if (!rep.isNull()) list.push_back(rep);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const QImage& a, const QImage& b) { return a.width() < b.width(); });
  return list;
}

std::vector<double> alphaPlane(const QImage& bitmap) {
  std::vector<double> plane;
  if (bitmap.isNull()) return plane;
  const QImage argb = bitmap.convertToFormat(QImage::Format_ARGB32);
  plane.reserve(static_cast<std::size_t>(argb.width()) * static_cast<std::size_t>(argb.height()));
  for (int y = 0; y < argb.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < argb.width(); ++x) plane.push_back(qAlpha(row[x]) / 255.0);
  }
  return plane;
}

double ink(const std::vector<double>& plane) {
  if (plane.empty()) return 0;
  double sum = 0;
  for (double a : plane) sum += a;
  return sum / static_cast<double>(plane.size());
}

QImage onCanvas(const QImage& rep) {
  QImage canvas = canvasMaker() ? canvasMaker()(140, 48)
                                : QImage(140, 48, QImage::Format_ARGB32_Premultiplied);
  if (canvas.isNull()) return canvas;
  canvas.fill(Qt::transparent);
  QPainter painter;
  if (!painter.begin(&canvas)) return QImage();
  // Each bitmap pixel becomes a block of pixels: the ink of the canvas is
  // the ink of the bitmap, whatever the scale.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  QImage source = rep;
  source.setDevicePixelRatio(1);
  painter.drawImage(QRectF(0, 0, 140, 48), source);
  painter.end();
  return canvas;
}

double cornerInk(const QImage& rep) {
  const QImage canvas = onCanvas(rep);
  if (canvas.isNull()) return -1;
  const QImage argb = canvas.convertToFormat(QImage::Format_ARGB32);
  const int w = argb.width();
  const int h = argb.height();
  const int x0 = static_cast<int>(0.9 * w);
  const int rows = std::max(1, h / 4);
  int count = 0;
  for (int y = 0; y < rows; ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = x0; x < w; ++x) {
      if (qAlpha(row[x]) / 255.0 > 0.5) ++count;
    }
  }
  return static_cast<double>(count) / ((w - x0) * rows);
}

std::optional<std::string> dotVisible(const Source& source) {
  WaveFrames cache;
  for (bool dashed : {false, true}) {
    for (int frame = 0; frame < frames; ++frame) {
      const auto plain = repsOf(source, cache, frame, {dashed, false});
      const auto dotted = repsOf(source, cache, frame, {dashed, true});
      if (plain.size() != dotted.size() || plain.empty()) {
        return "кадр " + std::to_string(frame) + ": нет растров";
      }
      for (std::size_t i = 0; i < plain.size(); ++i) {
        const double withDot = cornerInk(dotted[i]);
        const double gain = withDot - cornerInk(plain[i]);
        if (!dotShows(gain)) {
          return QOR_FORMATTED("кадр %d (пунктир=%s, %d px): точка не видна, прибавка %.3f", frame,
                        yesNo(dashed).c_str(), plain[i].width(), gain);
        }
      }
    }
  }
  return std::nullopt;
}

double weakestDotGain(const Source& source) {
  WaveFrames cache;
  double weakest = 1.0;
  for (int frame = 0; frame < frames; ++frame) {
    const auto plain = repsOf(source, cache, frame, {false, false});
    const auto dotted = repsOf(source, cache, frame, {false, true});
    for (std::size_t i = 0; i < std::min(plain.size(), dotted.size()); ++i) {
      const double withDot = cornerInk(dotted[i]);
      weakest = std::min(weakest, withDot - cornerInk(plain[i]));
    }
  }
  return weakest;
}

std::optional<std::string> seamSmooth(const Source& source) {
  WaveFrames cache;
  for (bool dashed : {false, true}) {
    std::vector<std::vector<double>> planes;
    for (int frame = 0; frame < frames; ++frame) {
      planes.push_back(alphaPlane(largestOrBlank(repsOf(source, cache, frame, {dashed, false}))));
    }
    std::vector<double> steps;
    for (int i = 0; i < frames; ++i) {
      const auto& a = planes[static_cast<std::size_t>(i)];
      const auto& b = planes[static_cast<std::size_t>((i + 1) % frames)];
      double step = 0;
      // A shorter later plane counts its missing pixels as empty.
      for (std::size_t k = 0; k < a.size(); ++k) step += std::fabs(a[k] - (k < b.size() ? b[k] : 0.0));
      steps.push_back(step);
    }
    std::vector<double> sorted = steps;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[frames / 2];
    for (int i = 0; i < frames; ++i) {
      if (steps[static_cast<std::size_t>(i)] == 0) {
        return "кадры " + std::to_string(i) + " и " + std::to_string((i + 1) % frames) +
               " совпали: волна стоит";
      }
    }
    const double seam = steps[frames - 1];
    if (seamJerks(seam, median)) {
      return QOR_FORMATTED("стык 43->0 %.0f против медианы %.0f: рывок раз за цикл", seam, median);
    }
  }
  return std::nullopt;
}

std::optional<std::string> scalesAgree(const Source& source) {
  WaveFrames cache;
  for (bool dashed : {false, true}) {
    for (int frame = 0; frame < frames; ++frame) {
      const auto r = repsOf(source, cache, frame, {dashed, false});
      if (r.size() != 2) {
        return "кадр " + std::to_string(frame) + ": растров " + std::to_string(r.size()) + ", ждём 2";
      }
      const double small = ink(alphaPlane(r[0]));
      const double large = ink(alphaPlane(r[1]));
      if (scalesDisagree(small, large)) {
        return QOR_FORMATTED("кадр %d: чернила 1x %.4f против 2x %.4f", frame, small, large);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> shapeUnchanged(const Source& source) {
  WaveFrames cache;
  for (const Reference& reference : references) {
    for (int i = 0; i < 4; ++i) {
      const int frame = i * frames / 4;
      const double ref = reference.inks[static_cast<std::size_t>(i)];
      const QImage canvas =
          onCanvas(largestOrBlank(repsOf(source, cache, frame, {reference.dashed, false})));
      if (canvas.isNull()) return "кадр " + std::to_string(frame) + ": сетка не собралась";
      const double measured = ink(alphaPlane(canvas));
      if (shapeDrifted(measured, ref)) {
        return QOR_FORMATTED("кадр %d (пунктир=%s): чернила %.5f, эталон %.5f", frame,
                      yesNo(reference.dashed).c_str(), measured, ref);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> structure(const Source& source) {
  WaveFrames cache;
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  for (const Style& style : allStyles) {
    for (int frame = 0; frame < frames; ++frame) {
      WaveImagePtr image = source(cache, frame, style);
      std::vector<std::string> strings;
      if (image) {
        for (const QImage& rep : reps(*image)) {
          strings.push_back(std::to_string(rep.width()) + "x" + std::to_string(rep.height()));
        }
      }
      const QSizeF size = image ? image->size() : QSizeF();
      const bool isTemplate = image && image->isTemplate();
      if (size == QSizeF(35, 12) && isTemplate &&
          strings == std::vector<std::string>{"35x12", "70x24"}) {
        continue;
      }
      std::string list;
      for (const std::string& s : strings) list += (list.empty() ? "\"" : ", \"") + s + "\"";
      return "кадр " + std::to_string(frame) + " Style(signedOut: " + flag(style.signedOut) +
             ", dot: " + flag(style.dot) + ")" + QOR_FORMATTED(": размер (%.1f, %.1f)", size.width(), size.height()) +
             ", растры [" + list + "], шаблон " + flag(isTemplate);
    }
  }
  return std::nullopt;
}

std::optional<std::string> cache() {
  WaveFrames frameCache;
  const WaveImagePtr a = frameCache.image(5, {false, false});
  const WaveImagePtr b = frameCache.image(5, {false, false});
  if (a.get() != b.get()) return "кеш отдал другой объект на тот же ключ";
  for (int frame = 0; frame < frames; ++frame) frameCache.image(frame, {false, false});
  frameCache.image(0, {false, true});
  if (frameCache.cachedCount() != 1) {
    return "после смены стиля в кеше " + std::to_string(frameCache.cachedCount()) + " кадров";
  }
  return std::nullopt;
}

std::vector<std::string> failures(const Source& source) {
  std::vector<std::string> texts;
  for (const auto& answer : {dotVisible(source), seamSmooth(source), scalesAgree(source),
                             shapeUnchanged(source), structure(source), cache()}) {
    if (answer) texts.push_back(*answer);
  }
  return texts;
}

}  // namespace quorbel::WaveFrameChecks
