// The real executable on a real GNOME Shell (headless, Wayland, with its
// Xwayland), as its users meet it: stock GNOME shows no tray icons, and the
// AppIndicator extension, once switched on, does. The shell tells which
// windows it shows under which menu entry, and takes screenshots, for the
// names its own services use, which this test takes on the session bus.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>

#include "desktop/services/loc.h"
#include "qt_app.h"
#include "tests/desktop/shell/quorbel_process.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kExtension = "ubuntu-appindicators@ubuntu.com";

struct ShellWindow {
  std::string appId;
  std::string title;
  bool hidden = false;
};

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// The shell's own view of its windows: which application (menu entry) each
// belongs to. It answers only the names of the desktop's portal, taken here.
std::vector<ShellWindow> shellWindows() {
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.gnome.Shell.Introspect", "/org/gnome/Shell/Introspect", "org.gnome.Shell.Introspect", "GetWindows");
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
  std::vector<ShellWindow> found;
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return found;
  const QDBusArgument windows = reply.arguments().at(0).value<QDBusArgument>();
  windows.beginMap();
  while (!windows.atEnd()) {
    quint64 id = 0;
    QVariantMap facts;
    windows.beginMapEntry();
    windows >> id >> facts;
    windows.endMapEntry();
    found.push_back({facts.value("app-id").toString().toStdString(), facts.value("title").toString().toStdString(),
                     facts.value("is-hidden").toBool()});
  }
  windows.endMap();
  return found;
}

std::optional<ShellWindow> windowTitled(const std::string& title) {
  for (const ShellWindow& window : shellWindows()) {
    if (window.title == title) return window;
  }
  return std::nullopt;
}

std::optional<ShellWindow> programWindow() { return windowTitled("Quorbel"); }

// Every window the shell shows, for a failure's message.
std::string windowsShown() {
  std::string listed = "the shell's windows:";
  for (const ShellWindow& window : shellWindows()) {
    listed += "\n  \"" + window.title + "\" of " + window.appId + (window.hidden ? ", hidden" : "");
  }
  return listed;
}

QDBusMessage callShell(const QString& service, const QString& path, const QString& interface,
                       const QString& method, const QVariantList& arguments) {
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
  call.setArguments(arguments);
  return QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
}

// Items the extension's watcher holds, by their bus names.
QStringList registeredItems() {
  const QDBusMessage reply =
      callShell("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                {QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("RegisteredStatusNotifierItems")});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().at(0).value<QDBusVariant>().variant().toStringList();
}

class OnGnomeShell : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApp();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under with_gnome_shell.sh";
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under with_gnome_shell.sh";
    ASSERT_TRUE(QDBusConnection::sessionBus().registerService("org.freedesktop.impl.portal.desktop.gnome"));
    ASSERT_TRUE(QDBusConnection::sessionBus().registerService("org.gnome.Screenshot"));
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home / "config" / "quorbel");
    std::filesystem::create_directories(home / "data" / "applications");
    // Installed as a package installs it: the shell reads the same entry.
    std::filesystem::copy_file(QUORBEL_DESKTOP_ENTRY, home / "data" / "applications" / "com.quorbel.desktop.desktop");
    // The accessibility guide, which would open at a first start, stays shut:
    // the window the shell shows is the program's.
    writeFile(home / "config" / "quorbel" / "defaults.json", R"({"language": "en", "axPromptShown": true})");
    writeFile(home / "world.json", R"({"devices": [], "processes": []})");
  }

  void TearDown() override { stopQuorbel(quorbel); }

  void start() { ASSERT_TRUE(startQuorbelAt(quorbel, home.path(), QUORBEL_BINARY)); }
  // A start from the menu while the first copy runs: it hands over and ends.
  int startAgain() {
    QProcess second;
    if (!startQuorbelAt(second, home.path(), QUORBEL_BINARY, "second.log")) return -1;
    if (!second.waitForFinished(20000)) second.kill();
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
  }
  std::string log() const { return readFile(home / "quorbel.log"); }

  // What the screen shows, for a person to look at: the shell starts in its
  // overview, and a user sees the desktop once it closes.
  void screenshot(const std::string& name) {
    callShell("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
              {QStringLiteral("org.gnome.Shell"), QStringLiteral("OverviewActive"),
               QVariant::fromValue(QDBusVariant(false))});
    std::filesystem::create_directories(QUORBEL_PIXEL_DIR);
    const std::string file = std::string(QUORBEL_PIXEL_DIR) + "/" + name + ".png";
    callShell("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot", "Screenshot",
              {false, false, QString::fromStdString(file)});
  }

  TempDir home;
  QProcess quorbel;
};

TEST_F(OnGnomeShell, WithoutATrayTheProgramIsAWindowUntilTheExtensionComes) {
  start();
  // Nothing shows tray icons: the start from the menu opens the program's
  // window, which the shell shows under the program's own entry.
  // The sign-in of a signed-out user opens with it; the shell names both
  // windows after the program's menu entry, with its icon.
  std::string signIn = "Quorbel \u00B7 " + Loc::lookup("menu.login", "en");
  signIn.erase(signIn.rfind("\u2026"));
  ASSERT_TRUE(pumpUntil([&] { return windowTitled(signIn).has_value(); }, 30s)) << log();
  EXPECT_EQ(windowTitled(signIn)->appId, "com.quorbel.desktop.desktop");
  ASSERT_TRUE(pumpUntil([] { return programWindow().has_value(); }, 10s)) << log();
  EXPECT_EQ(programWindow()->appId, "com.quorbel.desktop.desktop");

  // Minimised, it comes back with the next start from the menu.
  // Asked again until the X server has it viewable too.
  ASSERT_TRUE(pumpUntil([] {
    return QProcess::execute("xdotool", {"search", "--onlyvisible", "--name", "^Quorbel$", "windowminimize"}) == 0;
  }, 10s));
  ASSERT_TRUE(pumpUntil([] { return programWindow() && programWindow()->hidden; }, 10s));
  EXPECT_EQ(startAgain(), 0) << readFile(home / "second.log");
  EXPECT_TRUE(pumpUntil([] { return programWindow() && !programWindow()->hidden; }, 10s))
      << windowsShown() << "\n" << log();
  screenshot("gnome_without_tray");

  // The extension switched on while the program runs: the icon takes over.
  const QDBusMessage enabled = callShell("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                                         "EnableExtension", {QString::fromLatin1(kExtension)});
  ASSERT_TRUE(enabled.type() == QDBusMessage::ReplyMessage && enabled.arguments().value(0).toBool())
      << enabled.errorMessage().toStdString();
  const QString pid = QString::number(quorbel.processId());
  EXPECT_TRUE(pumpUntil([&] { return registeredItems().join(' ').contains("-" + pid + "-"); }, 20s))
      << registeredItems().join(' ').toStdString() << "\n" << log();
  screenshot("gnome_extension_switched_on");
}

TEST_F(OnGnomeShell, AWaylandDisplayWithoutXEndsWithAMessage) {
  // No X display, and Qt has no Wayland plugin here: the start says why it
  // cannot show its windows instead of aborting.
  QProcess lone;
  ASSERT_TRUE(startQuorbelAt(lone, home.path(), QUORBEL_BINARY));
  lone.kill();
  lone.waitForFinished();
  QProcessEnvironment env = lone.processEnvironment();
  env.remove("DISPLAY");
  env.insert("WAYLAND_DISPLAY", QString::fromLocal8Bit(std::getenv("XDG_RUNTIME_DIR")) + "/" +
                                    QString::fromLocal8Bit(std::getenv("WAYLAND_DISPLAY")));
  QProcess start;
  start.setProcessEnvironment(env);
  start.setProcessChannelMode(QProcess::MergedChannels);
  start.start(QUORBEL_BINARY, {});
  ASSERT_TRUE(start.waitForFinished(30000));
  const std::string output = start.readAll().toStdString();
  EXPECT_EQ(start.exitStatus(), QProcess::NormalExit) << output;
  EXPECT_EQ(start.exitCode(), 1) << output;
  EXPECT_NE(output.find(Loc::lookup("display.unavailable", "en")), std::string::npos) << output;
}

class OnGnomeShellWithTray : public OnGnomeShell {};

TEST_F(OnGnomeShellWithTray, TheIconShowsAndNoWindowOpens) {
  start();
  const QString pid = QString::number(quorbel.processId());
  ASSERT_TRUE(pumpUntil([&] { return registeredItems().join(' ').contains("-" + pid + "-"); }, 30s))
      << registeredItems().join(' ').toStdString() << "\n" << log();
  EXPECT_EQ(startAgain(), 0);
  EXPECT_FALSE(programWindow().has_value());
  screenshot("gnome_with_tray");
}

}  // namespace
}  // namespace quorbel::test
