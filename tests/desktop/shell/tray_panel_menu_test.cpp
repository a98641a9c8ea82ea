// The running quorbel executable's menu in a real xfce4-panel, on a private
// X server and session bus: opened with the mouse for the first time after
// its content changed, it must show every item at once. Read back from the
// screen: the menu window the panel maps, its rows of text against the items
// the application serves.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <dbus/dbus.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>

#include "panel_desktop.h"
#include "qt_app.h"
#include "tests/desktop/shell/quorbel_process.h"
#include "tests/support/fake_status_host.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {
namespace {

// A call application that starts its call a second after the start.
constexpr const char* callWorld = R"({
  "defaults": {"output": "Speakers", "input": "Microphone"},
  "micAuthorization": "authorized",
  "devices": [
    {"uid": "Speakers", "name": "Speakers", "transport": "bltn", "output": [2], "nominalRate": 48000},
    {"uid": "Microphone", "name": "Microphone", "transport": "bltn", "input": [1], "nominalRate": 48000,
     "signal": {"kind": "speech", "amplitude": 0.3, "seed": 7}}
  ],
  "processes": [
    {"pid": 4242, "bundleID": "us.zoom.xos", "inputDevices": ["Microphone"],
     "signal": {"kind": "speech", "amplitude": 0.4, "seed": 3}}
  ],
  "timeline": [{"at": 1, "pid": 4242, "runningInput": true, "runningOutput": true}]
})";

// A desktop service that has hung: it owns its name on a connection of its
// own that nothing ever reads, so a call to it gets no answer, not even an
// error, until the caller's own timeout.
class SilentNameOwner {
 public:
  explicit SilentNameOwner(const char* name) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!connection_) {
      failure_ = std::string("no session bus: ") + (error.message ? error.message : "");
      dbus_error_free(&error);
      return;
    }
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    const int reply = dbus_bus_request_name(connection_, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    if (dbus_error_is_set(&error)) {
      failure_ = std::string("the name was refused: ") + (error.message ? error.message : "");
      dbus_error_free(&error);
    } else if (reply != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      failure_ = "the name has another owner";
    }
  }
  ~SilentNameOwner() {
    if (!connection_) return;
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
  SilentNameOwner(const SilentNameOwner&) = delete;
  SilentNameOwner& operator=(const SilentNameOwner&) = delete;

  // Empty once the name is owned.
  const std::string& failure() const { return failure_; }

 private:
  DBusConnection* connection_ = nullptr;
  std::string failure_;
};

std::string run(const QString& program, const QStringList& args) {
  QProcess process;
  process.start(program, args);
  if (!process.waitForFinished(5000)) return {};
  return process.readAllStandardOutput().toStdString();
}

// The window the panel maps under itself for the menu, if one is shown.
std::optional<QRect> menuWindow() {
  const QString ids = QString::fromStdString(run("xdotool", {"search", "--onlyvisible", "--name", "."}));
  for (const QString& id : ids.split('\n', Qt::SkipEmptyParts)) {
    const QString shell = QString::fromStdString(run("xdotool", {"getwindowgeometry", "--shell", id}));
    QRect geometry;
    for (const QString& line : shell.split('\n', Qt::SkipEmptyParts)) {
      const int value = line.section('=', 1).toInt();
      if (line.startsWith("X=")) geometry.moveLeft(value);
      if (line.startsWith("Y=")) geometry.moveTop(value);
      if (line.startsWith("WIDTH=")) geometry.setWidth(value);
      if (line.startsWith("HEIGHT=")) geometry.setHeight(value);
    }
    if (std::abs(geometry.top() - panelSize) <= 4 && geometry.height() > panelSize && geometry.left() < 200) {
      return geometry;
    }
  }
  return std::nullopt;
}

// The menu window once it keeps its size for half a second.
std::optional<QRect> settledMenu() {
  std::optional<QRect> last;
  int same = 0;
  pump([&] {
    const auto now = menuWindow();
    same = now && now == last ? same + 1 : 0;
    last = now;
    return same >= 5;
  });
  if (same < 5) return std::nullopt;
  return last;
}

// The rows of a menu's picture that show something (text, a check mark, an
// arrow) against its background, away from its border; a separator's faint
// line is not one.
struct Rows {
  int count = 0;
  int firstTop = -1;  // from the window's top
};

Rows inkedRows(const QImage& menu) {
  const QRgb background = commonest(menu);
  Rows rows;
  int run = 0;
  int start = 0;
  auto close = [&] {
    if (run >= 4) {
      if (rows.count == 0) rows.firstTop = start;
      ++rows.count;
    }
    run = 0;
  };
  for (int y = 3; y < menu.height() - 3; ++y) {
    bool inked = false;
    for (int x = 4; x < menu.width() - 4 && !inked; ++x) inked = contrast(menu.pixel(x, y), background) >= 2.0;
    if (inked) {
      if (run == 0) start = y;
      ++run;
    } else {
      close();
    }
  }
  close();
  return rows;
}

class XfceMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApp();
    ASSERT_FALSE(panelHome().empty()) << "run under with_panel_home.sh";
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home / "config" / "quorbel");
    writeFile(home / "config" / "quorbel" / "defaults.json", R"({"language": "en"})");
    writeFile(home / "world.json", callWorld);
  }

  void TearDown() override { stopQuorbel(quorbel); }

  void start() { ASSERT_TRUE(startQuorbelAt(quorbel, home.path(), QUORBEL_BINARY)); }
  std::string log() const { return readFile(home / "quorbel.log"); }

  // The item on the panel: everything in the panel's strip that is not
  // panel.
  QRect iconOnPanel() {
    const QRect strip(0, 0, QGuiApplication::primaryScreen()->geometry().width(), panelSize);
    QRect icon;
    pump(
        [&] {
          const QImage shot = grab(strip);
          const QRgb background = commonest(shot);
          icon = {};
          for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
              if (contrast(shot.pixel(x, y), background) > 1.25) icon |= QRect(x, y, 1, 1);
            }
          }
          return icon.width() >= panelSize / 2;
        },
        std::chrono::seconds(30));
    return icon;
  }

  // The menu opened twice with the mouse: the first opening must show it
  // whole, as tall as the next one and with a row for every item the
  // application serves: no blank strip above, no scroll arrow hiding the last
  // items below.
  void expectEveryOpeningWhole(const QRect& icon, const std::string& label) {
    const QString x = QString::number(icon.center().x());
    const QString y = QString::number(icon.center().y());
    struct Opening {
      QRect window;
      Rows rows;
    };
    std::vector<Opening> openings;
    for (const char* name : {"_first_open", "_second_open"}) {
      SCOPED_TRACE(name);
      ASSERT_EQ(QProcess::execute("xdotool", {"mousemove", x, y, "click", "1"}), 0);
      const auto window = settledMenu();
      ASSERT_TRUE(window.has_value()) << "no menu under the panel";
      const QImage picture = grab(*window);
      savePicture(picture, label + name);
      openings.push_back({*window, inkedRows(picture)});
      ASSERT_EQ(QProcess::execute("xdotool", {"key", "Escape"}), 0);
      ASSERT_TRUE(pump([] { return !menuWindow(); }, std::chrono::seconds(5)));
    }

    // The items as the application serves them now, each a row of its own.
    const auto served = registeredItemMenu(QDBusConnection::sessionBus());
    ASSERT_TRUE(served.has_value());
    int items = 0;
    std::vector<std::string> labels;
    for (const auto& item : *served) {
      if (item.visible && item.label != "--") ++items;
      labels.push_back(item.label);
    }
    const Opening& first = openings[0];
    EXPECT_EQ(first.rows.count, items) << ::testing::PrintToString(labels);
    // A menu's first row sits just under its top edge.
    EXPECT_LT(first.rows.firstTop, 16);
    EXPECT_EQ(first.window, openings[1].window);
    EXPECT_EQ(openings[1].rows.count, items);
  }

  // The panel, then the application; the item's place on the panel.
  QRect startOnPanel(Daemon& panel) {
    writePanelConfig(true);
    if (!startXfcePanel(panel)) {
      ADD_FAILURE() << "the panel did not start";
      return {};
    }
    start();
    const QRect icon = iconOnPanel();
    EXPECT_GE(icon.width(), panelSize / 2) << log();
    return icon;
  }

  TempDir home;
  QProcess quorbel;
};

// Signed out, the call that begins cannot be recorded: the menu gains a line
// saying so while it is closed.
TEST_F(XfceMenu, TheFirstOpenAfterTheContentChangedShowsEveryItem) {
  Daemon panel;
  const QRect icon = startOnPanel(panel);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(pump([&] { return log().find("skip record") != std::string::npos; }, std::chrono::seconds(30)))
      << log();
  // The user's hand reaches the icon a moment later.
  pump([] { return false; }, std::chrono::milliseconds(700));
  expectEveryOpeningWhole(icon, "menu");
}

// A grant found missing after the start (here the desktop's notification
// server answers nobody, so notices cannot be allowed): the menu gains its
// line while closed, and the first opening shows it whole. A bus of its
// own: the name is taken before anything asks for it.
using XfceMenuGrant = XfceMenu;
TEST_F(XfceMenuGrant, AGrantFoundMissingWhileTheMenuIsClosedOpensWhole) {
  // Owned, so the bus starts no server of its own; never answered.
  const SilentNameOwner server("org.freedesktop.Notifications");
  ASSERT_EQ(server.failure(), "");
  Daemon panel;
  const QRect icon = startOnPanel(panel);
  ASSERT_FALSE(HasFailure());
  const std::string missing = "Missing permissions: check";
  // The grant is found missing when the application's capability query to
  // the server runs out: the bus's default reply timeout, 25 s, counted from
  // before this wait begins, and a margin for a loaded machine.
  const bool served = pump(
      [&] {
        const auto items = registeredItemMenu(QDBusConnection::sessionBus());
        if (!items) return false;
        for (const auto& item : *items) {
          if (item.label == missing) return true;
        }
        return false;
      },
      std::chrono::seconds(35));
  EXPECT_TRUE(served) << "the menu carries the missing grant before it is opened";
  pump([] { return false; }, std::chrono::milliseconds(700));
  expectEveryOpeningWhole(icon, "menu_missing_grant");
}

}  // namespace
}  // namespace quorbel::test
