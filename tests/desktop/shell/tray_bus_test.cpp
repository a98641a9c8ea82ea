// The tray against real desktop services on a private session bus and X
// server: a panel (StatusNotifierWatcher and host), a file manager and a
// notification server, all fakes of our own.
#include <chrono>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QMenu>

#include "desktop/services/loc.h"
#include "desktop/shell/notification_routing.h"
#include "desktop/shell/tray.h"
#include "platform/notifications/freedesktop_notifications.h"
#include "platform/runloop/manual_loop.h"
#include "platform/statusitem/qt_status_item.h"
#include "platform/workspace/reveal_file.h"
#include "qt_app.h"
#include "tests/desktop/shell/quiet_menu_sources.h"
#include "tests/support/fake_file_manager.h"
#include "tests/support/fake_notification_server.h"
#include "tests/support/fake_status_host.h"
#include "tests/support/temp_dir.h"

namespace quorbel {
namespace {

bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5),
          platform::ManualLoop* loop = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (loop != nullptr) loop->runPending();
    if (done()) return true;
  }
  return done();
}

std::string t(const std::string& key) { return Loc::string(key); }

class OnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qtApp();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
  }
};

TEST_F(OnTheBus, PanelReadsIconToolTipAndTheMenuRebuiltAsItOpens) {
  test::FakeStatusHost host;
  ASSERT_TRUE(host.start());
  platform::ManualClock clock;
  platform::ManualLoop loop(clock);
  bool loggedIn = false;
  MenuSources s = test::quietMenuSources();
  s.loggedIn = [&] { return loggedIn; };
  s.email = [] { return std::string("ann@example.com"); };
  TrayShell shell;
  shell.capturing = [] { return false; };
  shell.showMenubarIcon = [] { return true; };
  shell.setShowMenubarIcon = [](bool) {};
  shell.sweepRefusals = [] {};

  platform::QtStatusItem item;
  Tray tray(item, loop, [&] { return clock.uptime(); }, s, MenuActions{}, shell);
  tray.setIcon(false, false);
  tray.populate();
  ASSERT_TRUE(host.waitForItem(5000));

  const auto pixmaps = host.iconPixmap();
  ASSERT_TRUE(pixmaps.has_value());
  ASSERT_FALSE(pixmaps->empty());
  bool inked = false;
  for (const auto& p : *pixmaps) {
    EXPECT_EQ(p.argb.size(), p.width * p.height * 4);
    for (char byte : p.argb) inked = inked || byte != 0;
  }
  EXPECT_TRUE(inked);
  EXPECT_EQ(host.toolTipTitle(), t("menu.login"));

  auto menu = host.openMenu();
  ASSERT_TRUE(menu.has_value());
  ASSERT_FALSE(menu->empty());
  EXPECT_EQ((*menu)[0].label, QString::fromStdString(t("menu.login")).remove('_').toStdString());

  // Signed in meanwhile: the panel's next opening shows the rebuilt menu.
  loggedIn = true;
  menu = host.openMenu();
  ASSERT_TRUE(menu.has_value());
  std::vector<std::string> labels;
  for (const auto& m : *menu) labels.push_back(m.label);
  EXPECT_THAT(labels, ::testing::Contains(QString::fromStdString(t("menu.logout")).remove('_').toStdString()));
  EXPECT_FALSE((*menu)[0].enabled);  // the account line
}

TEST_F(OnTheBus, RevealGoesToTheFileManagerElseToTheOpener) {
  test::TempDir dir;
  std::vector<std::string> opened;
  platform::FreedesktopFileReveal reveal([&](const std::string& folder) {
    opened.push_back(folder);
    return true;
  });
  {
    test::FakeFileManager manager;
    ASSERT_TRUE(manager.start());
    reveal.selectFile(dir.path() / "rec one.m4a");
    reveal.showFolder(dir.path());
    ASSERT_TRUE(pump([&] { return manager.calls().size() == 2; }));
    EXPECT_EQ(manager.calls()[0], "ShowItems file://" + dir.path().string() + "/rec%20one.m4a");
    EXPECT_EQ(manager.calls()[1], "ShowFolders file://" + dir.path().string());
  }
  // No file manager on the bus: the folder opens with the opener.
  reveal.selectFile(dir.path() / "rec.m4a");
  ASSERT_TRUE(pump([&] { return !opened.empty(); }));
  EXPECT_EQ(opened, std::vector<std::string>{dir.path().string()});
}

TEST_F(OnTheBus, NotificationAnswersAreRoutedOnceAndOnlyFromTheServer) {
  test::FakeNotificationServer server;
  ASSERT_TRUE(server.start());
  platform::ManualClock clock;
  platform::ManualLoop loop(clock);
  auto center = platform::makeFreedesktopNotifications(loop);
  center->setCategories({{"quorbel.appQuestion",
                          {{"default", "Open", 0}, {"quorbel.app.keep", "Always", 0}},
                          0}});
  std::vector<std::string> routed;
  ResponseRoutes routes;
  routes.applyAppAnswer = [&](const std::string& a, const std::string& app) {
    routed.push_back(a + " " + app);
  };
  NotificationResponder responder(*center, routes);
  std::optional<std::optional<std::string>> posted;
  center->add({"REQ-1", {"Zoom is recording", "Record?", "quorbel.appQuestion", {{"app", "us.zoom"}}}},
              [&](std::optional<std::string> error) { posted = error; });
  ASSERT_TRUE(pump([&] { return posted.has_value(); }, std::chrono::seconds(10), &loop));
  ASSERT_FALSE(*posted);
  const auto id = server.lastId();

  test::FakeNotificationServer::sendAsStranger(id, "quorbel.app.keep");
  test::FakeNotificationServer::sendAsStranger(id, "quorbel.app.keep",
                                               QDBusConnection::sessionBus().baseService());
  server.invokeAction(id + 7, "quorbel.app.keep");  // an id never posted
  server.invokeAction(id, "quorbel.app.never");      // not offered
  pump([] { return false; }, std::chrono::milliseconds(200), &loop);
  EXPECT_TRUE(routed.empty());

  server.invokeAction(id, "default");
  server.invokeAction(id, "quorbel.app.keep");  // a second answer to the same notice
  pump([&] { return !routed.empty(); }, std::chrono::seconds(5), &loop);
  pump([] { return false; }, std::chrono::milliseconds(200), &loop);
  EXPECT_EQ(routed, std::vector<std::string>{"default us.zoom"});
}

}  // namespace
}  // namespace quorbel
