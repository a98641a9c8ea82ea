#include <cmath>
#include <filesystem>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPen>

#include "desktop/diagnostics/wave_frame_checks.h"
#include "desktop/shell/wave_frames.h"
#include "desktop/shell/wave_icon.h"
#include "desktop/shell/wave_path.h"
#include "desktop/views/quorbel_wave.h"
#include "platform/runloop/manual_loop.h"
#include "qt_app.h"

namespace quorbel {
namespace {

using Style = WaveFrames::Style;

std::filesystem::path pixelFolder() {
  std::filesystem::path folder = QUORBEL_PIXEL_DIR;
  std::filesystem::create_directories(folder);
  return folder;
}

// The icon's path as first drawn, y up in its 135-unit box: it must be the
// mark's table mirrored, so the two can share one table.
struct UpCurve {
  QPointF end, c1, c2;
};
const QPointF upStart{5, 39.9796};
const UpCurve upCurves[10] = {
    {{30.6264, 59.012}, {5, 39.9796}, {17.301, 59.012}},
    {{72.1403, 29.177}, {53.1772, 59.012}, {55.7397, 29.177}},
    {{113.654, 83.7041}, {96.2285, 29.177}, {94.691, 83.7041}},
    {{157.218, 5}, {134.667, 83.7041}, {137.23, 5}},
    {{204.37, 130}, {181.306, 5}, {179.769, 130.00002}},
    {{249.983, 7.057}, {228.97, 129.99998}, {226.408, 7.057}},
    {{293.547, 78.045}, {267.922, 7.057}, {273.559, 78.045}},
    {{327.373, 37.4069}, {313.536, 78.045}, {312.451, 39.5465}},
    {{367.35, 59.012}, {345.312, 34.835}, {349.172, 59.012}},
    {{394.001, 39.4645}, {379.65, 59.012}, {394.001, 39.4645}},
};

void expectMirrored(QPointF up, QPointF down) {
  EXPECT_NEAR(up.x(), down.x(), 1e-9);
  EXPECT_NEAR(135.0 - up.y(), down.y(), 1e-4);
}

TEST(WavePath, IconTableMirroredIsTheMarkTable) {
  expectMirrored(upStart, waveStart);
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    expectMirrored(upCurves[i].end, waveCurves[i].end);
    expectMirrored(upCurves[i].c1, waveCurves[i].control1);
    expectMirrored(upCurves[i].c2, waveCurves[i].control2);
  }
  EXPECT_DOUBLE_EQ(waveCurves.back().end.x() - waveStart.x(), 389.001);
}

TEST(QuorbelWave, StretchesTheBoxToTheRectangle) {
  const QuorbelWave wave;
  // The design box itself gives the table unchanged, and the path stays open.
  const QPainterPath exact = wave.path(QRectF(0, 0, 399, 135));
  ASSERT_EQ(exact.elementCount(), 31);
  EXPECT_EQ(exact.elementAt(0).type, QPainterPath::MoveToElement);
  EXPECT_EQ(QPointF(exact.elementAt(0)), waveStart);
  EXPECT_EQ(QPointF(exact.elementAt(30)), waveCurves.back().end);
  EXPECT_NE(QPointF(exact.elementAt(30)), QPointF(exact.elementAt(0)));

  const QPainterPath login = wave.path(QRectF(0, 0, 190, 64));
  EXPECT_NEAR(login.elementAt(0).x, 2.381, 5e-4);
  EXPECT_NEAR(login.elementAt(0).y, 45.047, 5e-4);

  // A zero-width frame gives a degenerate path, not a failure.
  const QPainterPath flat = wave.path(QRectF(0, 0, 0, 64));
  EXPECT_EQ(flat.elementCount(), 31);
  EXPECT_EQ(flat.boundingRect().width(), 0);
}

TEST(WaveFrameIndex, TwentyFramesASecondLoopingEvery44) {
  struct Case {
    double elapsed;
    int frame;
  } cases[] = {
      {0, 0},      {-3.0, 0},   {0.024, 0},  {0.025, 1},     {0.05, 1},
      {0.074, 1},  {0.075, 2},  {2.15, 43},  {2.175, 0},     {2.2, 0},
      {2.25, 1},   {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, static_cast<int>(std::fmod(std::round(1e300 * 20), 44))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed);
    EXPECT_EQ(waveFrameIndex(c.elapsed), c.frame);
  }
}

// ---- pixels ----

class WavePixels : public ::testing::Test {
 protected:
  void SetUp() override { test::qtApp(); }
};

TEST_F(WavePixels, AllFramesHoldTheirMeasures) {
  const auto failures = WaveFrameChecks::failures();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_GT(WaveFrameChecks::weakestDotGain(), WaveFrameChecks::leastDotGain);

  // A sheet of every style's frames 0, 11, 22 and 33 at 2×, for the eye.
  QImage sheet(4 * 80, 4 * 30, QImage::Format_ARGB32_Premultiplied);
  sheet.fill(Qt::white);
  QPainter painter(&sheet);
  WaveFrames frames;
  const Style styles[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (int s = 0; s < 4; ++s) {
    for (int i = 0; i < 4; ++i) {
      QImage rep = frames.image(i * 11, styles[s])->reps().back();
      rep.setDevicePixelRatio(1);
      painter.drawImage(QPointF(i * 80 + 5, s * 30 + 3), rep);
    }
  }
  painter.end();
  EXPECT_TRUE(sheet.save(QString::fromStdString((pixelFolder() / "wave_frames.png").string())));
}

// Every frame drawn the plain way: each tile's line stroked where it lies.
// The icon strokes the line once per style and moves the outline instead;
// the panel must get the same pixels either way.
QImage strokedWhereItLies(int frame, Style style, int scale) {
  constexpr double designScale = 4.0 / 45.0;
  const double period = wavePeriod * designScale;
  const double shift = frame * period / WaveFrames::framesPerLoop;
  QImage bitmap(35 * scale, 12 * scale, QImage::Format_ARGB32_Premultiplied);
  bitmap.fill(Qt::transparent);
  QPainter painter(&bitmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(scale, scale);
  painter.setClipRect(QRectF(0, 0, 35, 12));
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0));
  QPen pen(QColor(0, 0, 0), 12.0 * designScale);
  pen.setJoinStyle(Qt::RoundJoin);
  pen.setCapStyle(style.signedOut ? Qt::FlatCap : Qt::RoundCap);
  if (style.signedOut) {
    pen.setDashPattern({26.0 / 12.0, 20.0 / 12.0});
    pen.setDashOffset(0);
  }
  for (double tile : {-period, 0.0, period}) {
    QPainterPath line = waveDesignPath(designScale, designScale);
    line.translate(tile - shift - 5.0 * designScale, 0);
    QPainterPathStroker stroker(pen);
    stroker.setCurveThreshold(0.001);
    painter.drawPath(stroker.createStroke(line));
  }
  if (style.signedOut) {
    QColor fade(0, 0, 0);
    fade.setAlphaF(0.7f);
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.fillRect(QRectF(0, 0, 35, 12), fade);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  if (style.dot) {
    painter.drawEllipse(QRectF(31.5, 0, 3.5, 3.5));
  }
  painter.end();
  return bitmap;
}

TEST_F(WavePixels, FramesMatchTheLineStrokedWhereItLies) {
  const Style styles[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const Style style : styles) {
    for (int frame = 0; frame < WaveFrames::framesPerLoop; ++frame) {
      const WaveImagePtr image = WaveFrames::render(frame, style);
      ASSERT_EQ(image->reps().size(), WaveFrames::scales.size());
      for (std::size_t i = 0; i < WaveFrames::scales.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "signed out " << style.signedOut << " dot " << style.dot
                                        << " frame " << frame << " scale " << WaveFrames::scales[i]);
        QImage drawn = image->reps()[i];
        drawn.setDevicePixelRatio(1);
        EXPECT_EQ(drawn, strokedWhereItLies(frame, style, WaveFrames::scales[i]));
      }
    }
  }
}

TEST_F(WavePixels, SignedOutIsFadedAndDashed) {
  const WaveImagePtr solid = WaveFrames::render(0, {false, false});
  const WaveImagePtr dashed = WaveFrames::render(0, {true, false});
  double solidMax = 0;
  double dashedMax = 0;
  for (double a : WaveFrameChecks::alphaPlane(solid->reps().back())) solidMax = std::max(solidMax, a);
  for (double a : WaveFrameChecks::alphaPlane(dashed->reps().back())) dashedMax = std::max(dashedMax, a);
  EXPECT_GT(solidMax, 0.99);
  EXPECT_LE(dashedMax, 0.7 + 1.0 / 255);
  EXPECT_GT(dashedMax, 0.6);
  // Dashes leave gaps: far less ink than the solid line.
  EXPECT_LT(WaveFrameChecks::ink(WaveFrameChecks::alphaPlane(dashed->reps().back())),
            0.6 * WaveFrameChecks::ink(WaveFrameChecks::alphaPlane(solid->reps().back())));
}

TEST_F(WavePixels, DamagedFramesAreNamed) {
  // Frames without bitmaps: the dot and the scale checks both answer.
  const WaveFrameChecks::Source empty = [](WaveFrames&, int, Style) {
    return std::make_shared<const WaveImage>(QSizeF(35, 12), std::vector<QImage>{}, true);
  };
  EXPECT_EQ(WaveFrameChecks::dotVisible(empty), "кадр 0: нет растров");
  EXPECT_EQ(WaveFrameChecks::scalesAgree(empty), "кадр 0: растров 0, ждём 2");
  EXPECT_EQ(WaveFrameChecks::weakestDotGain(empty), 1.0);
  // A wave that stands still.
  const WaveFrameChecks::Source still = [](WaveFrames& cache, int, Style style) {
    return cache.image(0, style);
  };
  EXPECT_EQ(WaveFrameChecks::seamSmooth(still), "кадры 0 и 1 совпали: волна стоит");
  // A frame without the template flag.
  const WaveFrameChecks::Source plain = [](WaveFrames& cache, int frame, Style style) {
    const WaveImagePtr real = cache.image(frame, style);
    return std::make_shared<const WaveImage>(real->size(), real->reps(), false);
  };
  EXPECT_EQ(WaveFrameChecks::structure(plain),
            "кадр 0 Style(signedOut: false, dot: false): размер (35.0, 12.0), растры [\"35x12\", "
            "\"70x24\"], шаблон false");
}

TEST_F(WavePixels, AFailing2xBitmapKeeps1xAndReportsOnce) {
  int reports = 0;
  WaveFrames::resetFailureReported();
  WaveFrames::setFailureReport([&](int frame, int scale) {
    ++reports;
    EXPECT_EQ(frame, 3);
    EXPECT_EQ(scale, 2);
  });
  WaveFrames::setBitmapMaker([](int w, int h) {
    if (w == 70) return QImage();
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
  });
  const WaveImagePtr first = WaveFrames::render(3, {});
  const WaveImagePtr second = WaveFrames::render(4, {});
  WaveFrames::setBitmapMaker({});
  WaveFrames::setFailureReport({});
  WaveFrames::resetFailureReported();
  ASSERT_EQ(first->reps().size(), 1u);
  EXPECT_EQ(first->reps()[0].width(), 35);
  EXPECT_GT(WaveFrameChecks::ink(WaveFrameChecks::alphaPlane(first->reps()[0])), 0.05);
  EXPECT_EQ(second->reps().size(), 1u);
  EXPECT_EQ(reports, 1);
}

// ---- the animation clock, in virtual time ----

class WaveIconTime : public ::testing::Test {
 protected:
  void SetUp() override { test::qtApp(); }
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  int ticks = 0;
  std::unique_ptr<WaveIcon> icon = std::make_unique<WaveIcon>(
      [this] { return clock.uptime(); }, loop, [this] { ++ticks; });
};

TEST_F(WaveIconTime, RunsWhileRecordingAndPausesOnFrameZero) {
  ASSERT_NE(icon->image({}, true), nullptr);
  EXPECT_TRUE(icon->animating());
  loop.advance(0.5);
  EXPECT_EQ(ticks, 10);
  EXPECT_EQ(icon->image({}, std::nullopt) != nullptr, true);
  EXPECT_EQ(icon->shownKey()->frame, 10);
  // Pause: frame 0 at once, no timer, nothing more ticks.
  ASSERT_NE(icon->image({}, false), nullptr);
  EXPECT_EQ(icon->shownKey()->frame, 0);
  EXPECT_FALSE(icon->animating());
  EXPECT_EQ(loop.pendingCount(), 0u);
  const int before = ticks;
  loop.advance(600);
  EXPECT_EQ(ticks, before);
  // Resuming starts again from frame 0.
  loop.advance(0.37);
  EXPECT_EQ(icon->image({}, true), nullptr);  // frame 0 is already shown
  loop.advance(0.05);
  EXPECT_NE(icon->image({}, std::nullopt), nullptr);
  EXPECT_EQ(icon->shownKey()->frame, 1);
}

TEST_F(WaveIconTime, OnePictureWithinOneFrame) {
  icon->image({}, true);
  loop.advance(0.05);
  EXPECT_NE(icon->image({}, std::nullopt), nullptr);
  clock.advance(0.01);
  EXPECT_EQ(icon->image({}, std::nullopt), nullptr);
  // A change of style is a new picture even within the frame.
  EXPECT_NE(icon->image({false, true}, std::nullopt), nullptr);
}

TEST_F(WaveIconTime, StillIconHoldsNoTimerAndDestroyedIconLeavesNone) {
  EXPECT_NE(icon->image({true, false}, false), nullptr);
  EXPECT_FALSE(icon->animating());
  EXPECT_EQ(loop.pendingCount(), 0u);
  loop.advance(60);
  EXPECT_EQ(ticks, 0);

  icon->image({}, true);
  EXPECT_EQ(loop.pendingCount(), 1u);
  icon.reset();
  loop.advance(600);
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(loop.pendingCount(), 0u);
}

}  // namespace
}  // namespace quorbel
