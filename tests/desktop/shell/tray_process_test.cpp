// The running quorbel executable on a desktop: an X server, a private session
// bus and a panel (our fake StatusNotifierWatcher and host) in this process.
// The panel must find the application's item, read the wave icon and open
// the status menu.
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>

#include "desktop/services/loc.h"
#include "desktop/shell/wave_frames.h"
#include "desktop/shell/single_instance.h"
#include "qt_app.h"
#include "platform/statusitem/status_badge.h"
#include "tests/desktop/shell/quorbel_process.h"
#include "tests/support/fake_notification_server.h"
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

  void TearDown() override { stopQuorbel(quorbel); }

  void start() { ASSERT_TRUE(startQuorbelAt(quorbel, home.path(), QUORBEL_BINARY)); }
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

  // Signed out (no keyring on this bus): the faded, dashed wave on the
  // badge. With a panel on the bus the item is the application's own, which
  // hands over square pictures at each of the badge's sizes.
  const auto pixmaps = panel.iconPixmap();
  ASSERT_TRUE(pixmaps.has_value()) << log();
  const QIcon wave = WaveFrames::render(0, {true, false})->icon();
  ASSERT_EQ(pixmaps->size(), platform::statusBadgeSizes.size());
  for (std::size_t i = 0; i < pixmaps->size(); ++i) {
    const auto& p = (*pixmaps)[i];
    const int size = platform::statusBadgeSizes[i];
    ASSERT_EQ(p.width, size);
    ASSERT_EQ(p.height, size);
    ASSERT_EQ(p.argb.size(), size * size * 4);
    const QImage want = platform::statusBadge(wave, true, size).convertToFormat(QImage::Format_ARGB32);
    int differing = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        // ARGB32 in network byte order: alpha first.
        const auto* got = reinterpret_cast<const unsigned char*>(p.argb.constData()) + (y * size + x) * 4;
        const QRgb w = want.pixel(x, y);
        const int channels[] = {qAlpha(w), qRed(w), qGreen(w), qBlue(w)};
        for (int c = 0; c < 4; ++c) differing += std::abs(got[c] - channels[c]) > 2 ? 1 : 0;
      }
    }
    EXPECT_EQ(differing, 0) << size;
  }
  EXPECT_EQ(panel.toolTipTitle(), "Quorbel");
  EXPECT_EQ(panel.toolTipText(), Loc::string("menu.login"));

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

// A copy that holds the lock and answers nobody (stopped): a start beside it
// ends, and with a screen the user sees why, in an alert naming the process.
TEST_F(RunningApplication, AStartBesideAStoppedCopySaysWhyInAnAlert) {
  start();
  const auto socket = home / "run" / "quorbel" / "single.sock";
  const auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < ready) {
    quorbel.waitForFinished(100);
  }
  ASSERT_TRUE(std::filesystem::exists(socket)) << log();
  const auto pid = static_cast<pid_t>(quorbel.processId());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);

  QProcess second;
  ASSERT_TRUE(startQuorbelAt(second, home.path(), QUORBEL_BINARY, "second.log"));
  const auto visible = [&second] {
    QProcess search;
    search.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(second.processId()), "--name",
                             "Quorbel"});
    search.waitForFinished(5000);
    return QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).value(0);
  };
  QString window;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (window.isEmpty() && std::chrono::steady_clock::now() < deadline &&
         second.state() == QProcess::Running) {
    second.waitForFinished(250);
    window = visible();
  }
  ASSERT_FALSE(window.isEmpty()) << readFile(home / "second.log");
  EXPECT_NE(readFile(home / "second.log")
                .find("Quorbel is already running (process " + std::to_string(pid) + ") but does not answer"),
            std::string::npos)
      << readFile(home / "second.log");

  // The alert stays until the user closes it; then the start ends.
  EXPECT_FALSE(second.waitForFinished(1000));
  QProcess::execute("xdotool", {"windowactivate", "--sync", window});
  QProcess::execute("xdotool", {"key", "--window", window, "Return"});
  ASSERT_TRUE(second.waitForFinished(30000)) << readFile(home / "second.log");
  EXPECT_EQ(second.exitCode(), 1);
  ::kill(pid, SIGCONT);
}

// A start that finds no screen ends, and it tells the user so on the desktop
// before it does. While that notice is on its way, a start handed to this
// copy must not be told it was taken: nothing would act on it.
TEST_F(RunningApplication, AStartWithoutAScreenTakesNoMessageBeforeItEnds) {
  FakeNotificationServer notices;
  ASSERT_TRUE(notices.start());
  notices.holdNotifyAnswers();
  // Wayland only, without Qt's module for it: no screen this copy can use.
  ASSERT_TRUE(startQuorbelAt(quorbel, home.path(), QUORBEL_BINARY, "quorbel.log", [](QProcessEnvironment& env) {
    env.remove("DISPLAY");
    env.remove("XAUTHORITY");
    env.insert("WAYLAND_DISPLAY", "wayland-nowhere");
  }));
  const auto noticed = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (notices.calls().empty() && quorbel.state() == QProcess::Running &&
         std::chrono::steady_clock::now() < noticed) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  ASSERT_EQ(notices.calls().size(), 1u) << "the copy's notice did not come within 60 s: " << log();
  EXPECT_EQ(notices.calls()[0].body, Loc::lookup("display.unavailable", "en"));
  ASSERT_EQ(quorbel.state(), QProcess::Running) << log();

  // The copy holds the lock and is on its way out.
  const auto socket = home / "run" / "quorbel" / "single.sock";
  EXPECT_FALSE(SingleInstance::send(socket, SingleInstance::encodeAction("record"), 2.0)) << log();

  notices.releaseNotifyAnswers();
  ASSERT_TRUE(quorbel.waitForFinished(30000)) << "the copy did not end within 30 s of its notice's answer";
  EXPECT_EQ(quorbel.exitCode(), 1) << log();
}

}  // namespace
}  // namespace quorbel::test
