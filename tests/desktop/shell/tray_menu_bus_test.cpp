// The tray item's menu as a panel reads it over dbusmenu, on a private
// session bus with a panel of our own (a fake StatusNotifierWatcher and host).
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QActionGroup>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QKeySequence>
#include <QMenu>

#include "desktop/services/loc.h"
#include "desktop/shell/tray.h"
#include "platform/runloop/manual_loop.h"
#include "platform/statusitem/dbus_menu_properties.h"
#include "platform/statusitem/dbus_status_item.h"
#include "tests/desktop/shell/bus_test_helpers.h"
#include "tests/desktop/shell/quiet_menu_sources.h"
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

using test::OnTheBus;
using test::pump;
using test::t;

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
  // The direction the menu is written in, which may not be the desktop's.
  for (const auto& [direction, expected] : {std::pair{Qt::RightToLeft, "rtl"}, std::pair{Qt::LeftToRight, "ltr"}}) {
    item.menu().setLayoutDirection(direction);
    answer = host.callMenu("org.freedesktop.DBus.Properties", "Get", {QString::fromStdString(menuApi),
                                                                      QStringLiteral("TextDirection")});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)[0].value<QDBusVariant>().variant().toString().toStdString(), expected);
  }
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
    // A loaded machine may read the news late enough to be told it again
    // once; what counts is that nothing more comes once it is read.
    pump([] { return false; }, std::chrono::milliseconds(150));
    const int read = host.layoutUpdates();

    EXPECT_EQ(host.aboutToShow(0), false);
    const auto opened = host.menuLayout();
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(labels(*opened), labels(*held));
    EXPECT_EQ(ids(*opened), ids(*held));
    pump([] { return false; }, std::chrono::milliseconds(150));
    EXPECT_EQ(host.layoutUpdates(), read);
  }
}

// The GTK panels' dbusmenu client drops a LayoutUpdated that reaches it
// while it still reads an earlier layout, and then opens the menu at that
// layout's size. A host that let the news pass is told again until it reads
// the layout, and its next opening asks it to read what it missed, even when
// the rebuild there changes nothing more.
TEST_F(OnTheBus, NewsAHostLetPassIsToldAgainAndTheOpeningAsksForIt) {
  test::FakeStatusHost host;
  ASSERT_TRUE(host.start());
  platform::DbusStatusItem item;
  item.menu().addAction(QStringLiteral("Sign in"));
  item.setVisible(true);
  ASSERT_TRUE(host.waitForItem(5000));
  ASSERT_TRUE(host.followMenu());
  ASSERT_TRUE(host.menuLayout().has_value());
  pump([] { return false; }, std::chrono::milliseconds(100));
  const int before = host.layoutUpdates();

  // Grown while closed; this host reads nothing on the news.
  item.menu().addAction(QStringLiteral("Missing permissions: check"));
  ASSERT_TRUE(pump([&] { return host.layoutUpdates() == before + 1; }));
  EXPECT_TRUE(pump([&] { return host.layoutUpdates() >= before + 2; }, std::chrono::seconds(5)))
      << "told again";
  EXPECT_EQ(host.aboutToShow(0), true) << "the opening asks for the layout it missed";

  const auto read = host.menuLayout();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 2u);
  const int told = host.layoutUpdates();
  EXPECT_EQ(host.aboutToShow(0), false);
  pump([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(host.layoutUpdates(), told) << "read: no more news";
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

}  // namespace
}  // namespace quorbel
