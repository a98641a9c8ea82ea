// The tray against real desktop services on a private session bus and X
// server: a panel (StatusNotifierWatcher and host), a file manager and a
// notification server, all fakes of our own.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QMenu>

#include "desktop/services/loc.h"
#include "desktop/shell/notification_routing.h"
#include "desktop/shell/tray.h"
#include "desktop/shell/wave_frames.h"
#include "platform/notifications/freedesktop_notifications.h"
#include "platform/runloop/manual_loop.h"
#include "platform/statusitem/dbus_status_item.h"
#include "platform/statusitem/desktop_status_item.h"
#include "platform/statusitem/qt_status_item.h"
#include "platform/statusitem/status_badge.h"
#include "platform/statusitem/tray_host_watch.h"
#include "platform/workspace/reveal_file.h"
#include "qt_app.h"
#include "tests/desktop/shell/bus_test_helpers.h"
#include "tests/desktop/shell/quiet_menu_sources.h"
#include "tests/support/fake_file_manager.h"
#include "tests/support/fake_notification_server.h"
#include "tests/support/fake_status_host.h"
#include "tests/support/temp_dir.h"

namespace quorbel {

namespace {

using test::OnTheBus;
using test::pump;
using test::t;

// The two items a desktop with a panel may get: Qt's, and our own.
struct ItemKind {
  const char* name;
  std::function<std::unique_ptr<platform::StatusItem>()> make;
};

class EachItem : public OnTheBus, public ::testing::WithParamInterface<ItemKind> {};

TEST_P(EachItem, PanelReadsIconToolTipAndTheMenuRebuiltAsItOpens) {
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

  const std::unique_ptr<platform::StatusItem> made = GetParam().make();
  platform::StatusItem& item = *made;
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
  // Named as people read the application's name, with the status under it
  // (Qt's item puts both in the title, a line each).
  const std::string shown = *host.toolTipTitle() + (host.toolTipText()->empty() ? "" : "\n" + *host.toolTipText());
  EXPECT_EQ(shown, "Quorbel\n" + t("menu.login"));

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

INSTANTIATE_TEST_SUITE_P(
    Items, EachItem,
    ::testing::Values(ItemKind{"qt", [] { return std::make_unique<platform::QtStatusItem>(); }},
                      ItemKind{"own", [] { return std::make_unique<platform::DbusStatusItem>(); }}),
    [](const ::testing::TestParamInfo<ItemKind>& kind) { return std::string(kind.param.name); });

// Each picture the panel got is the frame on its badge: square, at each of
// the badge's sizes.
void expectBadge(const std::vector<test::FakeStatusHost::Pixmap>& got, const WaveImage& frame) {
  ASSERT_EQ(got.size(), platform::statusBadgeSizes.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const int size = platform::statusBadgeSizes[i];
    const auto& p = got[i];
    ASSERT_EQ(p.width, size);
    ASSERT_EQ(p.height, size);
    ASSERT_EQ(p.argb.size(), size * size * 4);
    const QImage want = platform::statusBadge(frame.icon(), true, size).convertToFormat(QImage::Format_ARGB32);
    int wrong = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const auto* argb = reinterpret_cast<const unsigned char*>(p.argb.constData()) + (y * size + x) * 4;
        const QRgb w = want.pixel(x, y);
        const int channels[] = {qAlpha(w), qRed(w), qGreen(w), qBlue(w)};
        for (int c = 0; c < 4; ++c) wrong += std::abs(argb[c] - channels[c]) > 1 ? 1 : 0;
      }
    }
    EXPECT_EQ(wrong, 0) << size;
  }
}

TEST_F(OnTheBus, OwnItemHandsThePanelEachFrameOnItsBadgeDrawnOnce) {
  test::FakeStatusHost host;
  ASSERT_TRUE(host.start());
  std::vector<WaveImagePtr> frames;
  for (int i = 0; i < WaveFrames::framesPerLoop; ++i) frames.push_back(WaveFrames::render(i, {false, true}));

  platform::DbusStatusItem item;
  item.setImage(frames[5]->icon(), true);
  item.setToolTip("ready & waiting");
  EXPECT_TRUE(host.items().empty()) << "a hidden item stays off the panel";
  item.setVisible(true);
  ASSERT_TRUE(host.waitForItem(5000));
  EXPECT_EQ(host.status(), "Active");
  EXPECT_EQ(host.toolTipTitle(), "Quorbel");
  EXPECT_EQ(host.toolTipText(), "ready & waiting");
  auto pixmaps = host.iconPixmap();
  ASSERT_TRUE(pixmaps.has_value());
  expectBadge(*pixmaps, *frames[5]);

  // Two loops of the animation: every frame reaches the panel, and each is
  // drawn once.
  ASSERT_TRUE(host.followNewIcon());
  const int conversionsBefore = item.iconCache().conversions();
  for (int loop = 0; loop < 2; ++loop) {
    for (const auto& frame : frames) item.setImage(frame->icon(), true);
  }
  ASSERT_TRUE(pump([&] { return host.iconFetches() == 88; })) << host.iconFetches();
  EXPECT_EQ(host.newIconSignals(), 88);
  EXPECT_EQ(item.iconCache().conversions() - conversionsBefore, WaveFrames::framesPerLoop - 1);
  pixmaps = host.iconPixmap();
  ASSERT_TRUE(pixmaps.has_value());
  expectBadge(*pixmaps, *frames.back());
  // The same picture again is no news.
  item.setImage(frames.back()->icon(), true);
  pump([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(host.newIconSignals(), 88);

  // Hidden, the item leaves the panel; shown, it registers again.
  item.setVisible(false);
  EXPECT_FALSE(item.isVisible());
  ASSERT_TRUE(pump([&] { return !host.itemOnBus(); }));
  item.setVisible(true);
  ASSERT_TRUE(pump([&] { return host.items().size() == 2 && host.itemOnBus(); }));
  EXPECT_EQ(host.status(), "Active");

  // Calls a panel may make are answered; nothing else is.
  EXPECT_TRUE(host.callItem("Scroll", {3, QStringLiteral("vertical")}));
  EXPECT_TRUE(host.callItem("SecondaryActivate", {1, 1}));
  EXPECT_FALSE(host.callItem("Quit", {}));
  EXPECT_FALSE(host.callItem("Activate", {QStringLiteral("/bin/sh")}));
}

TEST_F(OnTheBus, OwnItemComesBackToARestartedPanel) {
  platform::DbusStatusItem item;
  item.setImage(WaveFrames::render(0, {})->icon(), true);
  {
    test::FakeStatusHost first;
    ASSERT_TRUE(first.start());
    item.setVisible(true);
    ASSERT_TRUE(first.waitForItem(5000));
  }
  // The panel is gone and a new one takes the watcher's name.
  test::FakeStatusHost second;
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.waitForItem(5000));
  EXPECT_EQ(second.items().front(), item.serviceName());
  auto pixmaps = second.iconPixmap();
  ASSERT_TRUE(pixmaps.has_value());
  EXPECT_EQ(pixmaps->size(), 2u);
}

// A session bus of the test's own, which it can stall and take away. While
// it lives, new connections to "the session bus" reach it.
class StoppableBus {
 public:
  bool start() {
    daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                  QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted(5000)) return false;
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(5000)) {
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    if (address_.isEmpty()) return false;
    saved_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
    return true;
  }
  // Later connections reach the test's usual bus again.
  void restoreAddress() {
    if (!saved_.isNull()) qputenv("DBUS_SESSION_BUS_ADDRESS", saved_);
    saved_ = QByteArray();
  }
  void signal(int number) { ::kill(static_cast<pid_t>(daemon_.processId()), number); }
  const QString& address() const { return address_; }
  ~StoppableBus() {
    restoreAddress();
    if (daemon_.state() != QProcess::NotRunning) {
      signal(SIGCONT);
      daemon_.kill();
      daemon_.waitForFinished(5000);
    }
  }

 private:
  QProcess daemon_;
  QString address_;
  QByteArray saved_;
};

TEST_F(OnTheBus, OwnItemOutlivesABusThatStallsAndOneThatGoesAway) {
  StoppableBus bus;
  ASSERT_TRUE(bus.start());
  const auto frames = std::vector<WaveImagePtr>{WaveFrames::render(0, {}), WaveFrames::render(7, {})};
  auto item = std::make_unique<platform::DbusStatusItem>();
  bus.restoreAddress();
  item->setImage(frames[0]->icon(), true);
  item->setVisible(true);

  QDBusConnection panel = QDBusConnection::connectToBus(bus.address(), QStringLiteral("stalled-bus-panel"));
  ASSERT_TRUE(panel.isConnected());
  auto get = [&](const char* property) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        item->serviceName(), QStringLiteral("/StatusNotifierItem"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.kde.StatusNotifierItem") << QString::fromLatin1(property);
    return test::callRunningEvents(panel, call);
  };
  ASSERT_EQ(get("Status").type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(get("Status").arguments().value(0).value<QDBusVariant>().variant().toString(), "Active");

  // The bus stops reading: thousands of frames fill the socket and the rest
  // wait in the item's queue; the animation never waits for the bus.
  bus.signal(SIGSTOP);
  for (int i = 0; i < 20000; ++i) item->setImage(frames[static_cast<std::size_t>(i % 2)]->icon(), true);
  item->setToolTip("still here");
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  bus.signal(SIGCONT);
  // Everything queued reaches the bus in order, and the item still answers.
  const QDBusMessage tip = get("ToolTip");
  ASSERT_EQ(tip.type(), QDBusMessage::ReplyMessage) << tip.errorMessage().toStdString();
  EXPECT_EQ(get("IconPixmap").type(), QDBusMessage::ReplyMessage);

  // The bus goes away: the item (and the process) carry on without it.
  QDBusConnection::disconnectFromBus(QStringLiteral("stalled-bus-panel"));
  bus.signal(SIGKILL);
  pump([] { return false; }, std::chrono::milliseconds(100));
  item->setImage(frames[0]->icon(), true);
  item->setToolTip("bus gone");
  item->setVisible(false);
  item->setVisible(true);
  EXPECT_TRUE(item->isVisible());
  pump([] { return false; }, std::chrono::milliseconds(50));
  item.reset();
}

// Qt decides once per process whether a panel is there, so this runs in a
// process of its own (see CMakeLists.txt).
TEST_F(OnTheBus, NoPanelTheDesktopItemIsQtsWithAPanelOurs) {
  EXPECT_FALSE(platform::DbusStatusItem::watcherPresent());
  {
    const auto item = platform::makeDesktopStatusItem();
    EXPECT_NE(dynamic_cast<platform::QtStatusItem*>(item.get()), nullptr);
  }
  test::FakeStatusHost host;
  ASSERT_TRUE(host.start());
  EXPECT_TRUE(platform::DbusStatusItem::watcherPresent());
  const auto item = platform::makeDesktopStatusItem();
  EXPECT_NE(dynamic_cast<platform::DbusStatusItem*>(item.get()), nullptr);
}

// At a loaded login the panel's watcher may take seconds to answer: until
// it does, whether icons are shown is not known, and the shell must not
// open its window and tell the user for good that there is no tray.
TEST_F(OnTheBus, ATrayWatcherSlowToAnswerIsAskedAgainNeverTakenForNoHost) {
  using namespace std::chrono_literals;
  platform::ManualClock clock;
  platform::ManualLoop loop(clock);
  {
    // A watcher that is not there is answered for at once: no host.
    const auto watch = platform::makeDesktopTrayHostWatch(loop);
    ASSERT_TRUE(pump([&] { return watch->settled(); }, 5s, &loop)) << "no answer without a watcher";
    EXPECT_FALSE(watch->hosts().any());
  }
  test::FakeStatusHost host;
  host.setHostReadDelay(3000);
  ASSERT_TRUE(host.start());
  const auto watch = platform::makeDesktopTrayHostWatch(loop);
  std::vector<platform::TrayHosts> told;
  watch->setChanged([&] { told.push_back(watch->hosts()); });
  ASSERT_TRUE(pump([&] { return host.hostReads() == 1; }, 5s, &loop)) << "the watcher was never asked";

  loop.advance(2.0);
  pump([] { return false; }, 50ms, &loop);
  EXPECT_FALSE(watch->settled()) << "a watcher slow to answer was taken for no host";
  EXPECT_TRUE(told.empty());

  // After a pause it is asked again, and given longer.
  loop.advance(1.0);
  ASSERT_TRUE(pump([&] { return host.hostReads() == 2; }, 5s, &loop)) << "the watcher was not asked again";
  loop.advance(3.0);
  EXPECT_EQ(host.hostReads(), 2);
  EXPECT_FALSE(watch->settled());
  ASSERT_TRUE(pump([&] { return watch->settled(); }, 10s, &loop)) << "the watcher's late answer was not taken";
  EXPECT_TRUE(watch->hosts().statusNotifier);
  EXPECT_EQ(told, (std::vector<platform::TrayHosts>{{true, false}}));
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

TEST_F(OnTheBus, NotificationAnswersAreRoutedOnlyFromTheServerAndARepeatOnce) {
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
  server.invokeAction(id, "default");           // the same click reported twice
  server.invokeAction(id, "quorbel.app.keep");  // then a button: the user's later word
  pump([&] { return routed.size() >= 2; }, std::chrono::seconds(5), &loop);
  pump([] { return false; }, std::chrono::milliseconds(200), &loop);
  EXPECT_EQ(routed, (std::vector<std::string>{"default us.zoom", "quorbel.app.keep us.zoom"}));
}

}  // namespace
}  // namespace quorbel
