// The running quorbel executable on a desktop: an X server, a private session
// bus and a panel (our fake StatusNotifierWatcher and host) in this process.
// The panel must find the application's item, read the wave icon and open
// the status menu.
#include <chrono>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>

#include "desktop/services/loc.h"
#include "desktop/shell/wave_frames.h"
#include "qt_app.h"
#include "tests/support/fake_status_host.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {
namespace {

using ::testing::ElementsAre;

// A menu title as dbusmenu carries it.
std::string label(const std::string& key) {
  return QString::fromStdString(Loc::string(key)).remove('_').toStdString();
}

class RunningApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApp();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under with_xvfb.sh";
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home / "config" / "quorbel");
    // The icon starts hidden: the show-icon hot key must bring it.
    writeFile(home / "config" / "quorbel" / "defaults.json",
              R"({"language": "en", "showMenubarIcon": false})");
    writeFile(home / "world.json", R"({"devices": [], "processes": []})");
  }

  void TearDown() override {
    if (quorbel.state() != QProcess::NotRunning) {
      quorbel.terminate();
      if (!quorbel.waitForFinished(20000)) quorbel.kill();
    }
  }

  void start() {
    QProcessEnvironment env;
    env.insert("HOME", QString::fromStdString(home.path().string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
    env.insert("XDG_STATE_HOME", QString::fromStdString((home / "state").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((home / "run").string()));
    env.insert("QUORBEL_SIM_WORLD", QString::fromStdString((home / "world.json").string()));
    env.insert("QUORBEL_BUNDLE_INFO", QString::fromStdString((home / "none.json").string()));
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorbel-system-bus");
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PATH"}) {
      if (const char* value = std::getenv(name)) env.insert(name, value);
    }
    quorbel.setProcessEnvironment(env);
    quorbel.setProcessChannelMode(QProcess::MergedChannels);
    quorbel.setStandardOutputFile(QString::fromStdString((home / "quorbel.log").string()));
    quorbel.start(QUORBEL_BINARY, {});
    ASSERT_TRUE(quorbel.waitForStarted(10000));
  }
  std::string log() const { return readFile(home / "quorbel.log"); }

  TempDir home;
  QProcess quorbel;
};

TEST_F(RunningApplication, ThePanelShowsTheWaveAndTheStatusMenu) {
  FakeStatusHost panel;
  ASSERT_TRUE(panel.start());
  start();
  // Hidden, the item is not on the panel until Ctrl+Alt+I, pressed on the X
  // server, shows it (pressed again until the application has grabbed it).
  bool shown = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!shown && std::chrono::steady_clock::now() < deadline &&
         quorbel.state() == QProcess::Running) {
    ASSERT_EQ(QProcess::execute("xdotool", {"key", "ctrl+alt+i"}), 0);
    shown = panel.waitForItem(300);
  }
  ASSERT_TRUE(shown) << log();

  // Signed out (no keyring on this bus): the faded, dashed wave, black with
  // alpha tinted by the panel's text colour. With a panel on the bus the
  // item is the application's own, which hands over the bitmaps the icon
  // holds, 35 × 12 and 70 × 24, unpadded; the alpha is the frame's own.
  const auto pixmaps = panel.iconPixmap();
  ASSERT_TRUE(pixmaps.has_value()) << log();
  const QImage wave = WaveFrames::render(0, {true, false})->reps().front();
  bool matched = false;
  std::vector<std::string> sizes;
  for (const auto& p : *pixmaps) {
    sizes.push_back(std::to_string(p.width) + "x" + std::to_string(p.height));
    if (p.width != wave.width() || p.height < wave.height()) continue;
    ASSERT_EQ(p.argb.size(), p.width * p.height * 4);
    // ARGB32 in network byte order: alpha first.
    auto alpha = [&](int x, int y) { return static_cast<unsigned char>(p.argb[(y * p.width + x) * 4]); };
    int inked = 0;
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) inked += alpha(x, y) > 0 ? 1 : 0;
    }
    for (int top = 0; top + wave.height() <= p.height && !matched; ++top) {
      int differing = 0;
      for (int y = 0; y < wave.height(); ++y) {
        for (int x = 0; x < wave.width(); ++x) {
          if (std::abs(alpha(x, top + y) - qAlpha(wave.pixel(x, y))) > 2) ++differing;
        }
      }
      matched = differing == 0;
    }
    EXPECT_GT(inked, 50);
  }
  EXPECT_TRUE(matched) << "pixmaps: " << ::testing::PrintToString(sizes);
  EXPECT_THAT(sizes, ElementsAre("35x12", "70x24"));
  EXPECT_EQ(panel.toolTipTitle(), Loc::string("menu.login"));

  // The menu a panel opens is the status menu, rebuilt as it opens.
  const auto menu = panel.openMenu();
  ASSERT_TRUE(menu.has_value()) << log();
  std::vector<std::string> labels;
  for (const auto& item : *menu) labels.push_back(item.label);
  ASSERT_GE(labels.size(), 10u) << ::testing::PrintToString(labels);
  EXPECT_EQ(labels[0], label("menu.login"));
  EXPECT_EQ(labels[1], "--");
  EXPECT_EQ(labels[2], label("menu.recordAll"));
  EXPECT_EQ(labels[3], label("menu.autoRecord"));
  const std::vector<std::string> tail(labels.end() - 6, labels.end() - 1);
  EXPECT_THAT(tail, ElementsAre(label("menu.settings"), label("menu.openAccount"), label("menu.showFolder"),
                                label("menu.quit"), "--"));
  EXPECT_EQ(labels.back().rfind("Quorbel ", 0), 0u) << labels.back();
  EXPECT_FALSE(menu->back().enabled);

  // SIGTERM ends it through its termination path.
  quorbel.terminate();
  ASSERT_TRUE(quorbel.waitForFinished(30000));
  EXPECT_EQ(quorbel.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(quorbel.exitCode(), 0) << log();
}

}  // namespace
}  // namespace quorbel::test
