// The tray against real desktop services on a private session bus and X
// server: a panel (StatusNotifierWatcher and host), a file manager and a
// notification server, all fakes of our own.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QActionGroup>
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
#include "platform/statusitem/dbus_menu_exporter.h"
#include "platform/statusitem/dbus_menu_properties.h"
#include "platform/statusitem/dbus_status_item.h"
#include "platform/statusitem/desktop_status_item.h"
#include "platform/statusitem/qt_status_item.h"
#include "platform/statusitem/status_badge.h"
#include "platform/workspace/reveal_file.h"
#include "qt_app.h"
#include "tests/desktop/shell/quiet_menu_sources.h"
#include "tests/support/fake_file_manager.h"
#include "tests/support/fake_notification_server.h"
#include "tests/support/fake_status_host.h"
#include "tests/support/temp_dir.h"

namespace quorbel {
namespace platform {

// Reads one entry of a GetGroupProperties answer, as a panel would.
const QDBusArgument& operator>>(const QDBusArgument& arg, DbusMenuItemProperties& value) {
  arg.beginStructure();
  arg >> value.id >> value.properties;
  arg.endStructure();
  return arg;
}

}  // namespace platform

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

// A menu rebuilt with new actions before every opening, as the status menu
// is; its first item records or stops, and rebuilds the menu from inside its
// own action.
struct RebuiltMenu {
  explicit RebuiltMenu(platform::StatusItem& item) : menu(item.menu()) {
    item.setMenuNeedsUpdate([this] { rebuild(); });
  }
  void rebuild() {
    ++builds;
    for (QAction* old : menu.actions()) {
      menu.removeAction(old);
      if (keepOld) continue;
      if (QMenu* sub = old->menu(); sub && sub->parent() == &menu) sub->deleteLater();
      if (old->parent() == &menu) old->deleteLater();
    }
    QAction* record = menu.addAction(recorded % 2 == 0 ? QStringLiteral("&Record") : QStringLiteral("&Stop"));
    record->setShortcut(QKeySequence(QStringLiteral("Ctrl+R")));
    QObject::connect(record, &QAction::triggered, record, [this] {
      ++recorded;
      rebuild();
    });
    menu.addSeparator();
    QAction* autoRecord = menu.addAction(QStringLiteral("Auto"));
    autoRecord->setCheckable(true);
    autoRecord->setChecked(true);
    auto* group = new QActionGroup(&menu);
    for (const char* name : {"Left", "Right"}) {
      QAction* choice = menu.addAction(QString::fromLatin1(name));
      choice->setCheckable(true);
      group->addAction(choice);
    }
    QMenu* queue = new QMenu(QStringLiteral("Queue"), &menu);
    queue->addAction(QStringLiteral("rec_1 && more"));
    menu.addMenu(queue);
    QAction* off = menu.addAction(QStringLiteral("Settings…"));
    off->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    off->setEnabled(false);
  }
  QMenu& menu;
  int builds = 0;
  int recorded = 0;
  // Old actions live on outside the menu (until the menu goes).
  bool keepOld = false;
};

TEST_F(OnTheBus, OwnMenuOpensAsAPanelOpensItAndClicksReachTheLiveActions) {
  test::FakeStatusHost host;
  ASSERT_TRUE(host.start());
  platform::DbusStatusItem item;
  RebuiltMenu menu(item);
  item.setVisible(true);
  ASSERT_TRUE(host.waitForItem(5000));
  ASSERT_TRUE(host.followMenu());

  // AboutToShow rebuilds the menu and says so; the layout is the new one.
  EXPECT_EQ(host.aboutToShow(0), true);
  EXPECT_EQ(menu.builds, 1);
  auto layout = host.menuLayout();
  ASSERT_TRUE(layout.has_value());
  ASSERT_EQ(layout->size(), 7u);
  const auto& l = *layout;
  EXPECT_EQ(l[0].rawLabel, "_Record");
  EXPECT_EQ(l[0].shortcut, (std::vector<std::vector<std::string>>{{"Control", "R"}}));
  EXPECT_EQ(l[1].label, "--");
  EXPECT_EQ(l[2].toggleType, "checkmark");
  EXPECT_EQ(l[2].toggleState, 1);
  EXPECT_EQ(l[3].toggleType, "radio");
  EXPECT_EQ(l[3].toggleState, 0);
  EXPECT_EQ(l[4].rawLabel, "Right");
  EXPECT_EQ(l[4].toggleType, "radio");
  EXPECT_TRUE(l[5].hasSubmenu);
  ASSERT_EQ(l[5].children.size(), 1u);
  EXPECT_EQ(l[5].children[0].rawLabel, "rec__1 & more");
  EXPECT_EQ(l[6].rawLabel, "Settings…");
  EXPECT_FALSE(l[6].enabled);
  EXPECT_EQ(l[6].shortcut, (std::vector<std::vector<std::string>>{{"Control", "comma"}}));
  EXPECT_FALSE(l[0].toggleType.size());
  // The rebuild's many changes reach the panel as one LayoutUpdated.
  ASSERT_TRUE(pump([&] { return host.layoutUpdates() >= 1; }));
  pump([] { return false; }, std::chrono::milliseconds(150));
  EXPECT_EQ(host.layoutUpdates(), 1);

  // A click on the live item runs its action, which rebuilds the menu from
  // inside itself (under ASan: the emitting action must outlive its signal),
  // changed.
  const int recordId = l[0].id;
  menu.keepOld = true;
  ASSERT_TRUE(host.menuEvent(recordId, "clicked"));
  ASSERT_TRUE(pump([&] { return menu.recorded == 1; }));
  EXPECT_EQ(menu.builds, 2);
  ASSERT_TRUE(pump([&] { return host.layoutUpdates() == 2; }));

  // The id of an action that has left the menu (still alive) does nothing;
  // nor do a separator, a disabled item, a submenu or an unknown id.
  EXPECT_TRUE(host.menuEvent(recordId, "clicked"));
  for (int id : {l[1].id, l[5].id, l[6].id, 9999}) EXPECT_TRUE(host.menuEvent(id, "clicked"));
  pump([] { return false; }, std::chrono::milliseconds(150));
  EXPECT_EQ(menu.recorded, 1);
  EXPECT_FALSE(host.aboutToShow(recordId).has_value());

  // The new items have new ids, and a click on them works.
  layout = host.openMenu();
  ASSERT_TRUE(layout.has_value());
  ASSERT_FALSE(layout->empty());
  EXPECT_NE((*layout)[0].id, recordId);
  ASSERT_TRUE(host.menuEvent((*layout)[0].id, "clicked"));
  ASSERT_TRUE(pump([&] { return menu.recorded == 2; }));

  // The calls a panel makes less often (on the menu as that click rebuilt it).
  layout = host.menuLayout();
  ASSERT_TRUE(layout.has_value());
  ASSERT_EQ(layout->size(), 7u);
  const int autoId = (*layout)[2].id;
  const std::string menuApi = "com.canonical.dbusmenu";
  auto answer = host.callMenu(menuApi, "GetProperty", {autoId, QStringLiteral("toggle-state")});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)[0].value<QDBusVariant>().variant().toInt(), 1);
  EXPECT_FALSE(host.callMenu(menuApi, "GetProperty", {recordId, QStringLiteral("label")}).has_value());
  answer = host.callMenu(menuApi, "GetGroupProperties",
                         {QVariant::fromValue(QList<int>{autoId, recordId}), QStringList{QStringLiteral("label")}});
  ASSERT_TRUE(answer.has_value());
  const auto groups = qdbus_cast<platform::DbusMenuItemPropertiesList>((*answer)[0]);
  ASSERT_EQ(groups.size(), 1);  // the stale id has no properties
  EXPECT_EQ(groups[0].id, autoId);
  EXPECT_EQ(groups[0].properties.keys(), QStringList{QStringLiteral("label")});
  // Rebuilt as it was: nothing for the panel to update.
  answer = host.callMenu(menuApi, "AboutToShowGroup", {QVariant::fromValue(QList<int>{0, recordId})});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(qdbus_cast<QList<int>>((*answer)[0]), QList<int>{});
  EXPECT_EQ(qdbus_cast<QList<int>>((*answer)[1]), QList<int>{recordId});
  answer = host.callMenu("org.freedesktop.DBus.Properties", "Get", {QString::fromStdString(menuApi),
                                                                    QStringLiteral("Version")});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)[0].value<QDBusVariant>().variant().toUInt(), 3u);
  EXPECT_FALSE(host.callMenu(menuApi, "Launch", {QStringLiteral("/bin/sh")}).has_value());

  // A panel that asks the item to activate gets its menu.
  ASSERT_TRUE(host.callItem("ContextMenu", {20, 20}));
  ASSERT_TRUE(pump([&] { return item.menu().isVisible(); }));
  item.menu().hide();
}

// A panel sizes the menu from the layout it holds when it is clicked, before
// the rebuild it asks for with AboutToShow can reach it. After each change,
// with the menu rebuilt as the shell rebuilds it then, the layout the panel
// fetched is already the menu's, and the rebuild at the opening changes
// nothing: no update, the same ids.
TEST_F(OnTheBus, ThePanelHoldsTheCurrentMenuBeforeItOpens) {
  test::FakeStatusHost host;
  ASSERT_TRUE(host.start());
  platform::ManualClock clock;
  platform::ManualLoop loop(clock);
  test::TempDir dir;
  const std::filesystem::path recording = dir.path() / "call.m4a";
  std::ofstream(recording) << "x";
  bool loggedIn = false;
  RecordingsStore::Split split;
  MenuSources s = test::quietMenuSources();
  s.loggedIn = [&] { return loggedIn; };
  s.email = [] { return std::string("ann@example.com"); };
  s.pendingSplit = [&] { return split; };
  TrayShell shell;
  shell.capturing = [] { return false; };
  shell.showMenubarIcon = [] { return true; };
  shell.setShowMenubarIcon = [](bool) {};
  shell.sweepRefusals = [] {};
  platform::DbusStatusItem item;
  Tray tray(item, loop, [&] { return clock.uptime(); }, s, MenuActions{}, shell);
  tray.setIcon(false, false);
  tray.populate();
  ASSERT_TRUE(host.waitForItem(5000));
  ASSERT_TRUE(host.followMenu());
  ASSERT_TRUE(host.menuLayout().has_value());

  auto labels = [](const std::vector<test::FakeStatusHost::MenuItem>& layout) {
    std::vector<std::string> out;
    for (const auto& m : layout) out.push_back(m.label);
    return out;
  };
  auto ids = [](const std::vector<test::FakeStatusHost::MenuItem>& layout) {
    std::vector<int> out;
    for (const auto& m : layout) out.push_back(m.id);
    return out;
  };
  auto label = [](const std::string& text) { return QString::fromStdString(text).remove('_').toStdString(); };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string line;
  };
  const Step steps[] = {
      {"signed in", [&] { loggedIn = true; }, label(t("menu.logout"))},
      {"a recording queued", [&] { split.waiting = {recording}; },
       label(Loc::format(t("menu.queuePending"), {std::int64_t{1}}))},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const int updates = host.layoutUpdates();
    step.change();
    tray.populate();
    ASSERT_TRUE(pump([&] { return host.layoutUpdates() > updates; }));
    const auto held = host.menuLayout();
    ASSERT_TRUE(held.has_value());
    EXPECT_THAT(labels(*held), ::testing::Contains(step.line));

    EXPECT_EQ(host.aboutToShow(0), false);
    const auto opened = host.menuLayout();
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(labels(*opened), labels(*held));
    EXPECT_EQ(ids(*opened), ids(*held));
    pump([] { return false; }, std::chrono::milliseconds(150));
    EXPECT_EQ(host.layoutUpdates(), updates + 1);
  }
}

TEST(DbusMenuLabel, MnemonicsAndLiteralMarksAreTranslated) {
  const std::vector<std::pair<QString, QString>> cases{
      {"&Record", "_Record"},
      {"Save && quit", "Save & quit"},
      {"rec_1", "rec__1"},
      {"&&&Both", "&_Both"},
      {"a_&b", "a___b"},
      {"trailing&", "trailing"},
      {"", ""},
      {"plain", "plain"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(platform::dbusMenuLabel(text), label) << text.toStdString();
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
