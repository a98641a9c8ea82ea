// The modes that draw: the icon check (the wave frames' measures on doctored
// frames at their edges, the throw-away store and its sweep, the notice
// limiter's script and the lost-meeting mark, on real files and in-memory
// defaults) and the two screenshots, decoded back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include "desktop/diagnostics/icon_check.h"
#include "desktop/diagnostics/screenshots.h"
#include "desktop/diagnostics/wave_frame_checks.h"
#include "desktop/services/loc.h"
#include "desktop/views/ax_guide_view.h"
#include "desktop/views/permissions.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/manual_loop.h"
#include "platform/workspace/bundle_info.h"
#include "platform/workspace/settings_pages.h"
#include "platform/defaults/json_file_defaults.h"
#include "platform/defaults/memory_defaults.h"
#include "platform/notify_center/notification_center.h"
#include "tests/desktop/shell/qt_app.h"
#include "tests/support/temp_dir.h"

namespace quorbel::diagnostics {
namespace {

namespace fs = std::filesystem;
using Style = WaveFrames::Style;
using ::testing::ElementsAre;

// ---- the frame measures ----

QImage blank(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  return image;
}

// Lights the pixels at plane positions `ks` (row by row from the top).
QImage lit(int w, int h, const std::set<int>& ks) {
  QImage image = blank(w, h);
  for (int k : ks) image.setPixel(k % w, k / w, qRgba(0, 0, 0, 255));
  return image;
}

WaveImagePtr frameOf(std::vector<QImage> reps, bool isTemplate = true, QSizeF size = {35, 12}) {
  return std::make_shared<const WaveImage>(size, std::move(reps), isTemplate);
}

class FrameMeasures : public ::testing::Test {
 protected:
  void SetUp() override { test::qtApp(); }
  void TearDown() override { WaveFrameChecks::setCanvasMaker({}); }
};

TEST_F(FrameMeasures, VerdictsAtTheirEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(WaveFrameChecks::dotShows(0.15));
  EXPECT_TRUE(WaveFrameChecks::dotShows(0.151));
  EXPECT_FALSE(WaveFrameChecks::dotShows(nan));
  EXPECT_FALSE(WaveFrameChecks::seamJerks(6, 4));
  EXPECT_TRUE(WaveFrameChecks::seamJerks(6.0001, 4));
  EXPECT_TRUE(WaveFrameChecks::scalesDisagree(0.100, 0.112));
  EXPECT_FALSE(WaveFrameChecks::scalesDisagree(0.100, 0.110));
  // Exactly 3 % either way (in figures a double holds exactly) passes.
  EXPECT_FALSE(WaveFrameChecks::shapeDrifted(103, 100));
  EXPECT_FALSE(WaveFrameChecks::shapeDrifted(97, 100));
  EXPECT_TRUE(WaveFrameChecks::shapeDrifted(103.01, 100));
  EXPECT_TRUE(WaveFrameChecks::shapeDrifted(96.99, 100));
}

TEST_F(FrameMeasures, PlanesRunFromTheTopRowAndTheCornerIsTopRight) {
  const QImage image = lit(70, 24, {0, 69, 70});
  const auto plane = WaveFrameChecks::alphaPlane(image);
  ASSERT_EQ(plane.size(), 1680u);
  EXPECT_EQ(plane[0], 1.0);
  EXPECT_EQ(plane[69], 1.0);
  EXPECT_EQ(plane[70], 1.0);
  EXPECT_EQ(plane[71], 0.0);
  EXPECT_DOUBLE_EQ(WaveFrameChecks::ink(plane), 3.0 / 1680);
  EXPECT_EQ(WaveFrameChecks::ink({}), 0.0);
  // The 2x bitmap's top-right 7 × 6 pixels are the whole corner.
  std::set<int> corner;
  for (int y = 0; y < 6; ++y) {
    for (int x = 63; x < 70; ++x) corner.insert(y * 70 + x);
  }
  EXPECT_DOUBLE_EQ(WaveFrameChecks::cornerInk(lit(70, 24, corner)), 1.0);
  EXPECT_DOUBLE_EQ(WaveFrameChecks::cornerInk(lit(70, 24, {6 * 70 + 69, 62})), 0.0);
  // The bottom-right corner is not the dot's place.
  EXPECT_DOUBLE_EQ(WaveFrameChecks::cornerInk(lit(70, 24, {23 * 70 + 69})), 0.0);
}

// A dot of `n` 2x pixels on otherwise empty frames: each is 1/42 of the corner.
WaveFrameChecks::Source dotOf(int n) {
  return [n](WaveFrames&, int, Style style) {
    std::set<int> dot;
    for (int i = 0; i < n; ++i) dot.insert((i / 7) * 70 + 63 + i % 7);
    std::set<int> smallDot;
    for (int y = 0; y < 3; ++y) {
      for (int x = 32; x < 35; ++x) smallDot.insert(y * 35 + x);
    }
    if (!style.dot) return frameOf({blank(35, 12), blank(70, 24)});
    return frameOf({lit(35, 12, smallDot), lit(70, 24, dot)});
  };
}

TEST_F(FrameMeasures, DotVisibleOnlyAboveTheLeastGain) {
  EXPECT_EQ(WaveFrameChecks::dotVisible(dotOf(6)),
            "кадр 0 (пунктир=нет, 70 px): точка не видна, прибавка 0.143");
  EXPECT_EQ(WaveFrameChecks::dotVisible(dotOf(7)), std::nullopt);
  EXPECT_NEAR(WaveFrameChecks::weakestDotGain(dotOf(7)), 7.0 / 42, 1e-12);
}

TEST_F(FrameMeasures, CanvasThatCannotBeMadeCountsMinusOne) {
  WaveFrameChecks::setCanvasMaker([](int, int) { return QImage(); });
  EXPECT_EQ(WaveFrameChecks::cornerInk(blank(70, 24)), -1.0);
  EXPECT_EQ(WaveFrameChecks::dotVisible(),
            "кадр 0 (пунктир=нет, 35 px): точка не видна, прибавка 0.000");
  EXPECT_EQ(WaveFrameChecks::shapeUnchanged(), "кадр 0: сетка не собралась");
}

// Frames whose 2x planes move two pixels a frame; frame 43 gets `extra`
// more pixels, so its two steps are 4 + extra against a median of 4.
WaveFrameChecks::Source movingWithSeam(int extra, bool lastIsFirst = false, int shortFrame = -1) {
  return [=](WaveFrames&, int frame, Style) {
    if (frame == shortFrame) return frameOf({blank(1, 1)});
    const int at = lastIsFirst && frame == 43 ? 0 : frame;
    std::set<int> ks{2 * at, 2 * at + 1};
    if (frame == 43) {
      for (int i = 0; i < extra; ++i) ks.insert(1000 + i);
    }
    return frameOf({blank(35, 12), lit(70, 24, ks)});
  };
}

TEST_F(FrameMeasures, SeamAllowsOneAndAHalfMedians) {
  EXPECT_EQ(WaveFrameChecks::seamSmooth(movingWithSeam(2)), std::nullopt);
  EXPECT_EQ(WaveFrameChecks::seamSmooth(movingWithSeam(3)),
            "стык 43->0 7 против медианы 4: рывок раз за цикл");
  // Identical frames are named before any seam, the last pair as 43 and 0.
  EXPECT_EQ(WaveFrameChecks::seamSmooth(movingWithSeam(0, true)),
            "кадры 43 и 0 совпали: волна стоит");
  // A frame with a shorter plane never reads past it: its missing pixels
  // count as empty, and from it on only its own length is compared.
  EXPECT_EQ(WaveFrameChecks::seamSmooth(movingWithSeam(0, false, 5)),
            "кадры 5 и 6 совпали: волна стоит");
}

// 1x and 2x bitmaps with the given inks (whole pixels plus one partial).
QImage withInk(int w, int h, double inkValue) {
  QImage image = blank(w, h);
  const double total = inkValue * w * h;
  const int whole = static_cast<int>(total);
  for (int k = 0; k < whole; ++k) image.setPixel(k % w, k / w, qRgba(0, 0, 0, 255));
  const int rest = static_cast<int>(std::lround((total - whole) * 255));
  if (rest > 0) image.setPixel(whole % w, whole / w, qRgba(0, 0, 0, rest));
  return image;
}

TEST_F(FrameMeasures, ScalesAgreeWithinATenthAndCountTheirBitmaps) {
  const auto inks = [](double large) -> WaveFrameChecks::Source {
    return [large](WaveFrames&, int, Style) {
      return frameOf({withInk(70, 24, large), withInk(35, 12, 0.100)});
    };
  };
  EXPECT_EQ(WaveFrameChecks::scalesAgree(inks(0.110)), std::nullopt);
  EXPECT_EQ(WaveFrameChecks::scalesAgree(inks(0.112)), "кадр 0: чернила 1x 0.1000 против 2x 0.1120");
  for (std::size_t count : {1u, 3u}) {
    const WaveFrameChecks::Source source = [count](WaveFrames&, int, Style) {
      return frameOf(std::vector<QImage>(count, blank(35, 12)));
    };
    EXPECT_EQ(WaveFrameChecks::scalesAgree(source),
              "кадр 0: растров " + std::to_string(count) + ", ждём 2");
  }
}

TEST_F(FrameMeasures, StructureSortsBitmapsAndWantsTheirExactSizes) {
  const WaveFrameChecks::Source reversed = [](WaveFrames& cache, int frame, Style style) {
    const WaveImagePtr real = cache.image(frame, style);
    std::vector<QImage> reps(real->reps().rbegin(), real->reps().rend());
    return frameOf(reps);
  };
  EXPECT_EQ(WaveFrameChecks::structure(reversed), std::nullopt);
  const WaveFrameChecks::Source tall = [](WaveFrames&, int, Style) {
    return frameOf({blank(35, 13), blank(70, 24)});
  };
  EXPECT_EQ(WaveFrameChecks::structure(tall),
            "кадр 0 Style(signedOut: false, dot: false): размер (35.0, 12.0), растры [\"35x13\", "
            "\"70x24\"], шаблон true");
}

TEST_F(FrameMeasures, FailuresGivesEveryAnsweringCheckInOrder) {
  const WaveFrameChecks::Source none = [](WaveFrames&, int, Style) { return frameOf({}); };
  EXPECT_THAT(WaveFrameChecks::failures(none),
              ElementsAre("кадр 0: нет растров", "кадры 0 и 1 совпали: волна стоит",
                          "кадр 0: растров 0, ждём 2",
                          "кадр 0 (пунктир=нет): чернила 0.00000, эталон 0.17113",
                          "кадр 0 Style(signedOut: false, dot: false): размер (35.0, 12.0), "
                          "растры [], шаблон true"));
  EXPECT_THAT(WaveFrameChecks::failures(), ::testing::IsEmpty());
}

// ---- the limiter's script ----

struct FakeAlerts {
  platform::MemoryDefaults defaults;
  double clock = 1700000000;
  std::vector<std::string> log;
  RecordingAlerts alerts{defaults,
                         [this](const std::string& t, const std::string& b) { log.push_back(t + "|" + b); },
                         [this] {
                           return RecordingAlerts::Clock::time_point(
                               std::chrono::duration_cast<RecordingAlerts::Clock::duration>(
                                   std::chrono::duration<double>(clock)));
                         }};
};

TEST(LimiterScript, HundredSixtySevenReportsLetTheTenExpectedThrough) {
  FakeAlerts f;
  int reports = 0;
  std::vector<double> shownAt;
  playLimiterScript(
      [&](const RecordingProblem& p) {
        ++reports;
        if (f.alerts.report(p)) shownAt.push_back(f.clock - 1700000000);
      },
      [&] { f.alerts.clear(); }, [&](double seconds) { f.clock += seconds; });
  EXPECT_EQ(reports, 167);
  EXPECT_EQ(f.log, expectedLimiterLog());
  ASSERT_EQ(shownAt.size(), 10u);
  // The broken notices of the 1.4 s loop: 30.8 s apart passes, 29.4 s would not.
  EXPECT_NEAR(shownAt[4], 11580 + 10 * 360 + 1.4, 1e-4);
  EXPECT_NEAR(shownAt[5] - shownAt[4], 30.8, 1e-4);
  EXPECT_NEAR(shownAt[6] - shownAt[5], 30.8, 1e-4);
  // A clock gone back a day lets the same notice through again.
  EXPECT_NEAR(shownAt[9] - shownAt[8], -86400, 1e-4);
  EXPECT_EQ(expectedLimiterLog()[4],
            "Recording was interrupted|The call file got damaged while saving, usually because the "
            "disk ran out of space. It is in the recordings folder, in the broken subfolder. Free "
            "up space and record again.");
}

// ---- the whole check ----

class IconCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qtApp();
    ctx.out = &out;
    ctx.err = &err;
    ctx.tempFolder = temp.path();
    inputs.defaults = &defaults;
    inputs.notifications = &center;
  }
  // The folders the check left in the temporary folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp.path())) names.push_back(entry.path().filename());
    return names;
  }

  test::TempDir temp;
  std::ostringstream out, err;
  DiagnosticContext ctx;
  platform::MemoryDefaults defaults;
  platform::NotificationCenter center;
  IconCheckInputs inputs;
};

TEST_F(IconCheck, EveryStepPassesAndLeavesNothing) {
  defaults.setString(RecordingAlerts::kLastLossKey, "noAudio|1700000000");
  EXPECT_EQ(runIconCheck(ctx, inputs), 0) << out.str() << err.str();
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("iconcheck: кадры волны честные, слабейшая прибавка точки 0.")) << text;
  EXPECT_NE(text.find(" (порог 0.15)\n"
                      "iconcheck: очередь до выброса=1, после=0, событий значку=1\n"
                      "iconcheck: битая запись — в очереди=0, файл сохранён=true, событий значку=1\n"
                      "iconcheck: после часовой уборки живая запись цела=true, имя созвона цело=true\n"
                      "iconcheck: услышано 10 предупреждений на 167 попыток (ждём 10)\n"
                      "iconcheck: след потери после перезапуска=true, через неделю снят=true\n"
                      "OK: точка честная, битая запись не уезжает, уведомления не повторяются\n"),
            std::string::npos)
      << text;
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  // The run's own mark expired with its second restore.
  EXPECT_FALSE(defaults.contains(RecordingAlerts::kLastLossKey));
}

TEST_F(IconCheck, LimiterLettingNineOrElevenThroughFails) {
  struct Case {
    const char* name;
    std::function<RecordingAlerts::Sink(RecordingAlerts::Sink)> wrap;
    std::size_t heard;
  } cases[] = {
      {"one lost", [](RecordingAlerts::Sink sink) {
         auto n = std::make_shared<int>(0);
         return RecordingAlerts::Sink([sink, n](const std::string& t, const std::string& b) {
           if (++*n != 10) sink(t, b);
         });
       }, 9},
      {"one more", [](RecordingAlerts::Sink sink) {
         auto n = std::make_shared<int>(0);
         return RecordingAlerts::Sink([sink, n](const std::string& t, const std::string& b) {
           sink(t, b);
           if (++*n == 1) sink(t, b);
         });
       }, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    inputs.wrapSink = c.wrap;
    EXPECT_EQ(runIconCheck(ctx, inputs), 1);
    const std::string text = out.str();
    EXPECT_NE(text.find("iconcheck: услышано " + std::to_string(c.heard) +
                        " предупреждений на 167 попыток (ждём 10)\n"
                        "iconcheck: ПРОВАЛ — ограничитель сломан: человек утонет в уведомлениях или "
                        "не узнает вовсе\n"
                        "  услышано: [\"Recording not started|не\", "),
              std::string::npos)
        << text;
    // Entries are cut to 24 characters, not bytes; step 6 never runs.
    EXPECT_NE(text.find("\"Recording was interrupte\""), std::string::npos) << text;
    EXPECT_EQ(text.find("след потери"), std::string::npos);
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  }
}

TEST_F(IconCheck, FrameFailuresEndBeforeAnyStore) {
  inputs.waveFailures = [] { return std::vector<std::string>{"первая", "вторая"}; };
  EXPECT_EQ(runIconCheck(ctx, inputs), 1);
  EXPECT_EQ(out.str(), "iconcheck: ПРОВАЛ: первая\niconcheck: ПРОВАЛ: вторая\n");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(IconCheck, StaleRunsGoWithoutFollowingLinks) {
  const auto now = std::chrono::system_clock::now();
  const auto age = [&](const fs::path& entry, std::chrono::seconds old) {
    const auto t = std::chrono::system_clock::to_time_t(now - old);
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  test::TempDir elsewhere;
  test::writeFile(elsewhere / "keep.txt", "someone else's");
  fs::create_directories(temp / "quorbel-iconcheck-old" / "broken");
  test::writeFile(temp / "quorbel-iconcheck-old" / "broken" / "rec.m4a", "x");
  fs::create_directories(temp / "quorbel-iconcheck-fresh");
  fs::create_directory_symlink(elsewhere.path(), temp / "quorbel-iconcheck-link");
  fs::create_directories(temp / "quorbel-writertest-old");
  age(temp / "quorbel-iconcheck-old", std::chrono::seconds(3601));
  age(temp / "quorbel-iconcheck-fresh", std::chrono::seconds(3500));
  age(temp / "quorbel-iconcheck-link", std::chrono::seconds(7200));
  age(temp / "quorbel-writertest-old", std::chrono::seconds(7200));
  // The link's target is new: only the link's own time counts.
  sweepStaleIconChecks(temp.path(), now);
  std::vector<std::string> left = leftovers();
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("quorbel-iconcheck-fresh", "quorbel-writertest-old"));
  EXPECT_EQ(test::readFile(elsewhere / "keep.txt"), "someone else's");
}

TEST(IconCheckDefaults, TheCopyHoldsTheFileAndNeverWritesIt) {
  test::TempDir config;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  fs::create_directories(config / "quorbel");
  const std::string text = R"({"language":"ru","lastRecordingLoss":"noAudio|1700000000.5"})";
  test::writeFile(config / "quorbel" / "defaults.json", text);
  auto copy = inMemoryCopyOfUserDefaults();
  EXPECT_EQ(copy->stringFor("language"), "ru");
  copy->remove(RecordingAlerts::kLastLossKey);
  copy->setString("language", "en");
  EXPECT_EQ(test::readFile(config / "quorbel" / "defaults.json"), text);
  // No file: an empty copy.
  fs::remove(config / "quorbel" / "defaults.json");
  EXPECT_FALSE(inMemoryCopyOfUserDefaults()->contains("language"));
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

// ---- the screenshots ----

class Screenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qtApp();
    ctx.out = &out;
    ctx.err = &err;
  }
  static QImage decoded(const fs::path& file) {
    QImage image;
    EXPECT_TRUE(image.load(QString::fromStdString(file.string()), "PNG")) << file;
    return image;
  }

  test::TempDir dir;
  std::ostringstream out, err;
  DiagnosticContext ctx;
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  platform::SimAudioWorld world{clock};
  platform::MemoryDefaults defaults;
  platform::SimSettingsPages pages;
  // The notification service answers a little later, on the loop.
  Permissions perms{Permissions::Services{
      loop, world, world.micAuthorization(), defaults, pages,
      [this](std::function<void(int)> done) { loop.after(0.3, [done] { done(2); }); }, nullptr,
      [] { return true; }, nullptr, std::nullopt}};
};

TEST_F(Screenshots, PermissionsAre440WideWithTheStatesReadAtTheRun) {
  int slices = 0;
  const auto pump = [&](double seconds) {
    ++slices;
    loop.advance(seconds);
  };
  EXPECT_EQ(runPermShot(ctx, perms, pump, dir / "perm.png"), 0);
  EXPECT_EQ(slices, 6);  // waited in 0.05 s slices for the 0.3 s answer
  EXPECT_EQ(perms.notifications.get(), PermState::granted);
  EXPECT_EQ(perms.accessibility.get(), PermState::granted);
  const QImage image = decoded(dir / "perm.png");
  EXPECT_EQ(image.width(), 440);
  EXPECT_GT(image.height(), 100);
  EXPECT_EQ(err.str(), "");

  // Not made: an older picture at the path goes, and the failure is told.
  test::writeFile(dir / "old.png", "an older picture");
  fs::create_directories(dir / "old.png.part.png");
  EXPECT_EQ(runPermShot(ctx, perms, pump, dir / "old.png"), 0);
  EXPECT_FALSE(fs::exists(dir / "old.png"));
  EXPECT_NE(err.str().find("permshot: не записал " + (dir / "old.png").string()), std::string::npos);
}

TEST_F(Screenshots, GuideIsDrawnAtTheSizeItTakesByItself) {
  EXPECT_EQ(runAxGuideShot(ctx, dir / "guide.png"), 0);
  auto model = std::make_shared<views::AXGuideModel>(views::AXGuideModel::Stage::steps);
  views::AXGuideView view(model, platform::BundleInfo::main().string("CFBundleName").value_or("Quorbel"),
                          QIcon(), [](views::AXGuideModel&) {}, [] {});
  // The size the view takes by itself: its hint within its fixed width.
  view.adjustSize();
  const QImage image = decoded(dir / "guide.png");
  EXPECT_EQ(image.size(), view.size());
  EXPECT_EQ(image.width(), view.maximumWidth());

  EXPECT_EQ(runAxGuideShot(ctx, dir / "missing" / "guide.png"), 0);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_NE(err.str().find("axguideshot: не записал"), std::string::npos);
}

}  // namespace
}  // namespace quorbel::diagnostics
