// The real executable on KDE Plasma 5.27's own shortcut stack, as a Wayland
// session of Plasma offers it: the real xdg-desktop-portal frontend, KDE's
// portal backend and KDE's shortcut daemon (which grabs the keys itself on
// this X server), on a private session bus with a keyring, signed in at the
// dev server. A key pressed in the display reaches the program through the
// portal alone: the program was told its session is Wayland, so it grabs
// nothing itself.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>

#include "desktop/services/api_client.h"
#include "desktop/services/keychain.h"
#include "desktop/services/loc.h"
#include "qt_app.h"
#include "tests/support/fake_status_host.h"
#include "tests/support/spawned_process.h"
#include "tests/support/temp_dir.h"
#include "tools/devserver/dev_server.h"

namespace quorbel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where scripts/install-deps diverts the backend's portal file, so that no
// other session bus of the machine falls back to it.
const fs::path kKdePortalFile = "/usr/share/xdg-desktop-portal/kde.portal.quorbel-tests";
const fs::path kKdeBackend = "/usr/lib/" QUORBEL_MULTIARCH "/libexec/xdg-desktop-portal-kde";
const fs::path kShortcutDaemon = "/usr/bin/kglobalaccel5";

class KdePortalOnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApp();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under with_keyring.sh";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under with_xvfb.sh";
    for (const fs::path& part : {kKdePortalFile, kKdeBackend, kShortcutDaemon}) {
      ASSERT_TRUE(fs::exists(part)) << part << ": scripts/install-deps installs KDE's portal backend";
    }
    for (const char* folder : {"run", "kde/run"}) {
      fs::create_directories(home / folder);
      fs::permissions(home / folder, fs::perms::owner_all);
    }
    fs::create_directories(home / "config" / "quorbel");
    writeFile(home / "config" / "quorbel" / "defaults.json", R"({"language": "en", "showMenubarIcon": true})");
    writeFile(home / "none.json", server.bundleInfo().dump());
    writeFile(home / "world.json", R"({
      "micAuthorization": "authorized",
      "defaults": {"output": "Speakers", "input": "Mic"},
      "devices": [
        {"uid": "Speakers", "name": "Speakers", "transport": "bltn", "output": [2], "nominalRate": 48000},
        {"uid": "Mic", "name": "Microphone", "transport": "bltn", "input": [1], "nominalRate": 48000,
         "signal": {"kind": "speech", "amplitude": 0.4, "seed": 5}}
      ],
      "processes": []
    })");
    const ServerConfig servers{server.authBase(), server.apiBase(), server.ingestBase(), server.api().baseUrl()};
    const ApiClient api(servers, ServerConfig::session(), ServerConfig::plainSession(), "linux/1.0", home.path());
    const auto tokens = api.login(kEmail, kPassword);
    ASSERT_TRUE(tokens.refreshToken.has_value());
    ASSERT_TRUE(Keychain::shared().set(tokens.refreshToken.value_or(""), "refresh"));
    ASSERT_TRUE(Keychain::shared().set(kEmail, "email"));

    // KDE's backend asks xdg-open for its shortcut settings at every bind:
    // a stand-in counts the asks instead of starting System Settings.
    fs::create_directories(home / "bin");
    writeFile(home / "bin" / "xdg-open", "#!/bin/sh\necho \"$*\" >> '" + (home / "xdg-open.log").string() + "'\n");
    fs::permissions(home / "bin" / "xdg-open", fs::perms::owner_all);
    fs::create_directories(home / "portals");
    fs::copy_file(kKdePortalFile, home / "portals" / "kde.portal");
  }
  void TearDown() override { stopQuorbel(); }
  // Asks it to leave as the desktop would at logout; killed after 20 s.
  void stopQuorbel() {
    if (quorbel.state() == QProcess::NotRunning) return;
    quorbel.terminate();
    if (!quorbel.waitForFinished(20000)) quorbel.kill();
  }
  // Its tray item says so once the stored account is read.
  bool signedIn() {
    if (!panel.waitForItem(100)) return false;
    const auto tip = panel.toolTipText();
    return tip && *tip != Loc::string("menu.login");
  }

  // KDE's side: its own home, the display, the test's bus and the stand-in
  // xdg-open first on PATH; the desktop's name picks KDE's backend.
  std::vector<std::string> kdeEnv() const {
    std::vector<std::string> env = {
        "HOME=" + (home / "kde").string(),
        "XDG_CONFIG_HOME=" + (home / "kde" / "config").string(),
        "XDG_DATA_HOME=" + (home / "kde" / "data").string(),
        "XDG_RUNTIME_DIR=" + (home / "kde" / "run").string(),
        "XDG_CURRENT_DESKTOP=KDE",
        "XDG_DESKTOP_PORTAL_DIR=" + (home / "portals").string(),
        "QT_QPA_PLATFORM=xcb",
        "PATH=" + (home / "bin").string() + ":/usr/bin:/bin",
    };
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }
  std::unique_ptr<SpawnedProcess> startKde(const fs::path& program, const char* logName) {
    return std::make_unique<SpawnedProcess>(program.string(), std::vector<std::string>{}, kdeEnv(), home / logName);
  }
  bool onBus(const char* name, std::chrono::seconds limit) {
    auto* names = QDBusConnection::sessionBus().interface();
    return waitFor([&] { return names->isServiceRegistered(QString::fromLatin1(name)).value(); }, limit);
  }

  // The program as the desktop starts it on a Wayland session of Plasma.
  bool startQuorbel() {
    const auto at = [&](const char* name) { return QString::fromStdString((home / name).string()); };
    QProcessEnvironment env;
    env.insert("HOME", QString::fromStdString(home.path().string()));
    env.insert("XDG_DATA_HOME", at("data"));
    env.insert("XDG_CONFIG_HOME", at("config"));
    env.insert("XDG_STATE_HOME", at("state"));
    env.insert("XDG_RUNTIME_DIR", at("run"));
    env.insert("XDG_SESSION_TYPE", "wayland");
    env.insert("XDG_CURRENT_DESKTOP", "KDE");
    env.insert("QUORBEL_SIM_WORLD", at("world.json"));
    env.insert("QUORBEL_BUNDLE_INFO", at("none.json"));
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorbel-system-bus");
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH"}) {
      if (const char* value = std::getenv(name)) env.insert(name, value);
    }
    quorbel.setProcessEnvironment(env);
    quorbel.setProcessChannelMode(QProcess::MergedChannels);
    quorbel.setStandardOutputFile(at("quorbel.log"));
    quorbel.start(QUORBEL_BINARY, {});
    return quorbel.waitForStarted(10000);
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      quorbel.waitForFinished(100);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
  }
  std::string log(const char* name = "quorbel.log") const {
    return fs::exists(home / name) ? readFile(home / name) : std::string();
  }
  bool logShows(const std::string& text) const { return log().find(text) != std::string::npos; }
  std::string logs() const {
    return "quorbel:\n" + log() + "\nportal:\n" + log("portal.log") + "\nkde portal:\n" + log("kde-portal.log") +
           "\nkglobalaccel:\n" + log("kglobalaccel.log");
  }

  static constexpr const char* kEmail = "kde@quorbel.example";
  static constexpr const char* kPassword = "kde-test-password";
  TempDir home;
  devserver::DevServer server{{.storeDir = home / "server", .email = kEmail, .password = kPassword}};
  FakeStatusHost panel;
  // KDE's side outlives the program (TearDown stops it first): a portal
  // gone under a running program is a case of its own.
  std::unique_ptr<SpawnedProcess> daemon;
  std::unique_ptr<SpawnedProcess> backend;
  std::unique_ptr<SpawnedProcess> frontend;
  QProcess quorbel;
};

TEST_F(KdePortalOnScreen, CtrlAltRPressedInTheDisplayStartsARecording) {
  daemon = startKde(kShortcutDaemon, "kglobalaccel.log");
  ASSERT_TRUE(onBus("org.kde.kglobalaccel", 30s)) << "KDE's shortcut daemon on the bus\n" << logs();
  backend = startKde(kKdeBackend, "kde-portal.log");
  ASSERT_TRUE(onBus("org.freedesktop.impl.portal.desktop.kde", 30s)) << "KDE's portal backend on the bus\n" << logs();
  frontend = startKde("/usr/libexec/xdg-desktop-portal", "portal.log");
  // It starts the bus's document portal and permission store on its way up,
  // each call bounded by the bus's own 25 s.
  ASSERT_TRUE(onBus("org.freedesktop.portal.Desktop", 60s)) << "the portal on the bus\n" << logs();
  ASSERT_TRUE(panel.start());

  // KDE keeps the keys with a component named after the session's token:
  // the second start finds them where the first left them.
  for (const char* start : {"first start", "second start"}) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(startQuorbel());
    ASSERT_TRUE(waitFor([&] { return logShows("портал привязал 4"); }, 60s)) << "the four keys bound\n" << logs();
    ASSERT_TRUE(waitFor([&] { return signedIn(); }, 60s)) << "signed in\n" << logs();
    EXPECT_EQ(log().find("запись начата"), std::string::npos);

    ASSERT_EQ(QProcess::execute("xdotool", {"key", "ctrl+alt+r"}), 0);
    ASSERT_TRUE(waitFor([&] { return logShows("запись начата"); }, 30s)) << "a recording started by the key\n" << logs();
    stopQuorbel();
    ASSERT_TRUE(waitFor([&] { return !panel.itemOnBus(); }, 30s)) << "the first start's item gone";
  }
  // One bind a start, so Plasma opened its shortcut settings at most once each.
  const std::string asked = log("xdg-open.log");
  EXPECT_LE(std::count(asked.begin(), asked.end(), '\n'), 2) << asked;
}

}  // namespace
}  // namespace quorbel::test
