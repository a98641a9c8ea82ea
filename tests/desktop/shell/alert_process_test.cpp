// The real executable on a screen (an X server, a private session bus with a
// keyring, a panel of our own), signed in at the dev server: a warning about
// a recording it just finished never holds that recording back.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>

#include "desktop/services/api_client.h"
#include "desktop/services/keychain.h"
#include "desktop/services/loc.h"
#include "qt_app.h"
#include "tests/desktop/shell/quorbel_process.h"
#include "tests/support/fake_status_host.h"
#include "tests/support/temp_dir.h"
#include "tools/devserver/dev_server.h"

namespace quorbel::test {
namespace {

namespace fs = std::filesystem;

class AlertOnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApp();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under with_keyring.sh";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under with_xvfb.sh";
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    fs::create_directories(home / "config" / "quorbel");
    writeFile(home / "config" / "quorbel" / "defaults.json", R"({"language": "en", "showMenubarIcon": false})");
    writeFile(home / "none.json", server.bundleInfo().dump());
    const ServerConfig servers{server.authBase(), server.apiBase(), server.ingestBase(), server.api().baseUrl()};
    const ApiClient api(servers, ServerConfig::session(), ServerConfig::plainSession(), "linux/1.0", home.path());
    const auto tokens = api.login(kEmail, kPassword);
    ASSERT_TRUE(tokens.refreshToken.has_value());
    ASSERT_TRUE(Keychain::shared().set(tokens.refreshToken.value_or(""), "refresh"));
    ASSERT_TRUE(Keychain::shared().set(kEmail, "email"));
  }
  void TearDown() override { stopQuorbel(quorbel); }

  std::string log() const { return readFile(home / "quorbel.log"); }
  // Clicks the status menu's item titled by `key`, as a panel does.
  bool click(const std::string& key) {
    const auto menu = panel.openMenu();
    if (!menu) return false;
    const std::string title = QString::fromStdString(Loc::string(key)).remove('_').toStdString();
    for (const auto& item : *menu) {
      if (item.label == title) return panel.menuEvent(item.id, "clicked");
    }
    return false;
  }
  // A visible window of the application named Quorbel; empty without one.
  QString visibleWindow() {
    QProcess search;
    search.start("xdotool",
                 {"search", "--onlyvisible", "--pid", QString::number(quorbel.processId()), "--name", "Quorbel"});
    search.waitForFinished(5000);
    return QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).value(0);
  }
  void waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) quorbel.waitForFinished(250);
  }

  static constexpr const char* kEmail = "alert@quorbel.example";
  static constexpr const char* kPassword = "alert-test-password";
  TempDir home;
  devserver::DevServer server{{.storeDir = home / "server", .email = kEmail, .password = kPassword}};
  FakeStatusHost panel;
  QProcess quorbel;
};

// The user's own recording of over 20 s ends with a silent microphone: while
// the alert saying so is up, unread, the recording is sent.
TEST_F(AlertOnScreen, TheSilentMicrophoneAlertHoldsNothingBack) {
  writeFile(home / "world.json", R"({
    "micAuthorization": "authorized",
    "defaults": {"output": "Speakers", "input": "Mic"},
    "devices": [
      {"uid": "Speakers", "name": "Speakers", "transport": "bltn", "output": [2], "nominalRate": 48000},
      {"uid": "Mic", "name": "Microphone", "transport": "bltn", "input": [1], "nominalRate": 48000,
       "signal": {"kind": "silence"}}
    ],
    "processes": [
      {"pid": 4242, "bundleID": "org.example.player", "runningInput": false, "runningOutput": true,
       "signal": {"kind": "speech", "amplitude": 0.4, "seed": 3}}
    ]
  })");
  ASSERT_TRUE(panel.start());
  ASSERT_TRUE(startQuorbelAt(quorbel, home.path(), QUORBEL_BINARY));
  bool shown = false;
  waitFor([&] { return QProcess::execute("xdotool", {"key", "ctrl+alt+i"}) == 0 && (shown = panel.waitForItem(300)); },
          std::chrono::seconds(60));
  ASSERT_TRUE(shown) << log();
  // Signed in once the stored account is read.
  waitFor([&] { return panel.toolTipText() != Loc::string("menu.login"); }, std::chrono::seconds(60));
  ASSERT_TRUE(click("menu.recordAll")) << log();
  waitFor([&] { return log().find("запись начата") != std::string::npos; }, std::chrono::seconds(30));
  ASSERT_NE(log().find("запись начата"), std::string::npos) << log();
  quorbel.waitForFinished(22000);
  click("menu.stop");

  QString window;
  waitFor([&] { return !(window = visibleWindow()).isEmpty(); }, std::chrono::seconds(30));
  ASSERT_FALSE(window.isEmpty()) << log();
  // Sent while the alert is up, unread.
  waitFor([&] { return !server.ingest().objectKeys().empty(); }, std::chrono::seconds(60));
  EXPECT_EQ(server.ingest().objectKeys().size(), 1u) << log();
  EXPECT_EQ(visibleWindow(), window) << "the alert waits for the user";
  QProcess::execute("xdotool", {"windowactivate", "--sync", window});
  QProcess::execute("xdotool", {"key", "--window", window, "Return"});
}

}  // namespace
}  // namespace quorbel::test
