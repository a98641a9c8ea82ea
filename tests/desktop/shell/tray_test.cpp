#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QTest>
#include <QVBoxLayout>

#include "desktop/services/loc.h"
#include "desktop/shell/edit_menu.h"
#include "desktop/shell/menu_actions.h"
#include "desktop/shell/tray.h"
#include "desktop/shell/tray_windows.h"
#include "platform/hotkeys/sim_hot_keys.h"
#include "platform/runloop/manual_loop.h"
#include "platform/statusitem/sim_status_item.h"
#include "qt_app.h"
#include "tests/desktop/shell/quiet_menu_sources.h"
#include "tests/support/temp_dir.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;
using platform::ActivationPolicy;

// ---- the tray: icon, tool tip, visibility, hot keys ----

class TrayTest : public ::testing::Test, private test::WithQt {
 protected:
  TrayTest() {
    MenuSources s = test::quietMenuSources();
    s.loggedIn = [this] { return loggedIn; };
    s.captureRunning = [this] { return capturing; };
    s.pendingSplit = [this] { return split; };
    MenuActions a;
    a.startRecording = [this] { calls.push_back("start"); };
    a.stopRecording = [this] { calls.push_back("stop"); };
    a.togglePause = [this] { calls.push_back("pause"); };
    TrayShell shell;
    shell.capturing = [this] { return capturing; };
    shell.toggleMuteMyTrack = [this] { calls.push_back("mute"); };
    shell.showMenubarIcon = [this] { return showIcon; };
    shell.setShowMenubarIcon = [this](bool on) { showIcon = on; };
    shell.sweepRefusals = [this] { calls.push_back("sweep"); };
    tray = std::make_unique<Tray>(item, loop, [this] { return clock.uptime(); }, s, a, shell);
  }

  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  platform::SimStatusItem item;
  bool loggedIn = true;
  bool capturing = false;
  bool showIcon = true;
  RecordingsStore::Split split;
  std::vector<std::string> calls;
  platform::SimHotKeys keys;  // outlives the tray, as the real service does
  std::unique_ptr<Tray> tray;
};

TEST_F(TrayTest, AnimatesOnlyWhileRecordingAndNotPaused) {
  tray->setIcon(false, false);
  EXPECT_EQ(item.imageHandOvers(), 1);
  EXPECT_TRUE(item.imageIsTemplate());
  loop.advance(600);
  EXPECT_EQ(item.imageHandOvers(), 1);  // still: no timer, no pictures

  tray->setIcon(true, false);
  loop.advance(1.0);
  EXPECT_EQ(item.imageHandOvers(), 1 + 20);  // frame 0 was already shown
  tray->setIcon(true, true);                 // paused: frame 0 at once
  EXPECT_EQ(tray->shownIcon()->shownKey()->frame, 0);
  const int paused = item.imageHandOvers();
  loop.advance(600);
  EXPECT_EQ(item.imageHandOvers(), paused);
  EXPECT_EQ(loop.pendingCount(), 0u);
}

// A hidden icon shows nobody a moving wave: no timer wakes the main thread
// for it, and the wave moves again as soon as the icon is back.
TEST_F(TrayTest, AHiddenIconHoldsNoTimerWhileRecording) {
  showIcon = false;
  tray->setIcon(true, false);
  EXPECT_FALSE(tray->shownIcon()->animating());
  EXPECT_EQ(tray->shownIcon()->shownKey()->frame, 0);
  const int hidden = item.imageHandOvers();
  loop.advance(600);
  EXPECT_EQ(item.imageHandOvers(), hidden);
  EXPECT_EQ(loop.pendingCount(), 0u);

  EXPECT_TRUE(tray->restoreMenubarIcon());  // the hot key, mid-recording
  EXPECT_TRUE(tray->shownIcon()->animating());
  loop.advance(1.0);
  EXPECT_EQ(item.imageHandOvers(), hidden + 20);

  tray->setVisible(false);
  EXPECT_FALSE(tray->shownIcon()->animating());
  EXPECT_EQ(loop.pendingCount(), 0u);
  // Shown while paused: still.
  tray->setIcon(true, true);
  tray->setVisible(true);
  EXPECT_FALSE(tray->shownIcon()->animating());
}

TEST_F(TrayTest, SignedOutDotToolTipAndHiddenIcon) {
  loggedIn = false;
  split.waiting = {"/q/a.m4a", "/q/b.m4a", "/q/c.m4a"};
  showIcon = false;
  tray->setIcon(false, false);
  EXPECT_TRUE(tray->iconSignedOut());
  EXPECT_EQ(tray->shownIcon()->shownKey()->style, (WaveFrames::Style{true, true}));
  EXPECT_EQ(item.toolTip(), Loc::string("menu.login"));
  EXPECT_FALSE(item.isVisible());
  EXPECT_EQ(item.imageHandOvers(), 1);  // hidden, yet kept up to date

  // Recording shows the solid wave even when signed out.
  tray->setIcon(true, false);
  EXPECT_FALSE(tray->iconSignedOut());
  EXPECT_EQ(item.toolTip(), Loc::format(Loc::string("menu.queueWaitingLogin"), {std::int64_t{3}}));

  // The menu's opening refreshes counts, sweeps refusals and rebuilds.
  split.waiting.clear();
  item.openMenu();
  EXPECT_EQ(tray->pendingCount(), 0);
  EXPECT_EQ(item.toolTip(), "");
  EXPECT_THAT(calls, ::testing::Contains("sweep"));
  EXPECT_FALSE(item.menu().actions().isEmpty());
}

TEST_F(TrayTest, HotKeysAndTheWayBackFromAHiddenIcon) {
  tray->registerHotkeys(keys);
  EXPECT_EQ(keys.grabbed, (std::vector<std::uint32_t>{1, 2, 3, 5}));
  keys.press(1);
  capturing = true;
  keys.press(1);
  keys.press(2);
  keys.press(3);
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop", "pause", "mute"}));

  showIcon = false;
  item.setVisible(false);
  keys.press(5);
  EXPECT_TRUE(showIcon);
  EXPECT_TRUE(item.isVisible());
  EXPECT_FALSE(tray->restoreMenubarIcon());  // already visible
  item.setVisible(false);
  EXPECT_TRUE(tray->restoreMenubarIcon());
}

// Every key the menu shows, as a shortcut or in an item's text, is a global
// hot key, and pressing it does what the item does: the menu promises no key
// that nothing answers.
TEST_F(TrayTest, TheMenuShowsOnlyKeysThatTheHotKeysAnswer) {
  tray->registerHotkeys(keys);
  const std::map<std::uint32_t, QChar> letters{{platform::keyCodeR, u'R'},
                                               {platform::keyCodeP, u'P'},
                                               {platform::keyCodeM, u'M'},
                                               {platform::keyCodeI, u'I'}};
  auto hotKey = [&](QChar letter) -> std::optional<std::uint32_t> {
    for (const auto& [id, combination] : keys.combinations) {
      const auto found = letters.find(combination.first);
      if (found != letters.end() && found->second == letter &&
          combination.second == (platform::hotKeyControl | platform::hotKeyOption)) {
        return id;
      }
    }
    return std::nullopt;
  };
  const QRegularExpression inText(QStringLiteral("Ctrl\\+Alt\\+([A-Z])"));
  int shownKeys = 0;
  for (const bool recording : {false, true}) {
    SCOPED_TRACE(recording ? "recording" : "idle");
    capturing = recording;
    tray->populate();
    for (QAction* action : item.menu().actions()) {
      QStringList shown;
      if (!action->shortcut().isEmpty()) shown << action->shortcut().toString(QKeySequence::PortableText);
      if (const auto match = inText.match(action->text()); match.hasMatch()) shown << match.captured(0);
      for (const QString& key : shown) {
        SCOPED_TRACE(action->text().toStdString() + " " + key.toStdString());
        ++shownKeys;
        ASSERT_TRUE(inText.match(key).hasMatch()) << "not a global key";
        const auto id = hotKey(key.back());
        ASSERT_TRUE(id.has_value()) << "no hot key answers it";
        calls.clear();
        keys.press(*id);
        const std::vector<std::string> pressed = calls;
        calls.clear();
        action->trigger();
        EXPECT_EQ(calls, pressed);
        EXPECT_FALSE(calls.empty());
      }
    }
  }
  EXPECT_EQ(shownKeys, 3);  // record; stop and pause
}

// ---- windows ----

class WindowsTest : public ::testing::Test, private test::WithQt {
 protected:
  platform::ActivationPolicyState policy;
  int loginViews = 0;
  int abandoned = 0;
  TrayWindows windows{policy,
                      {[this] {
                         ++loginViews;
                         return std::make_unique<QLabel>("login");
                       },
                       [] { return std::make_unique<QLabel>("settings"); },
                       [this] { ++abandoned; },
                       {}}};

  void turn() { QCoreApplication::processEvents(); }
};

TEST_F(WindowsTest, OneLoginWindowAbandonsApplePendingOnEveryClose) {
  windows.openLogin();
  QWidget* first = windows.loginWindow();
  windows.openLogin();
  EXPECT_EQ(windows.loginWindow(), first);
  EXPECT_EQ(first->windowTitle().toStdString(), "Quorbel · " + QString::fromStdString(Loc::string("menu.login")).remove(QChar(0x2026)).trimmed().toStdString());
  EXPECT_EQ(policy.get(), ActivationPolicy::regular);
  first->close();
  turn();
  EXPECT_EQ(abandoned, 1);
  EXPECT_EQ(policy.get(), ActivationPolicy::accessory);
  windows.openLogin();
  EXPECT_EQ(windows.loginWindow(), first);
  first->close();
  turn();
  EXPECT_EQ(abandoned, 2);
  EXPECT_EQ(loginViews, 1);
  // The application outlives its last window.
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
}

TEST_F(WindowsTest, SettingsWindowIsDroppedOnCloseAndPolicyFollowsTheLastWindow) {
  windows.openSettings();
  windows.openLogin();
  QPointer<QWidget> settings = windows.settingsWindow();
  settings->close();
  turn();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(windows.settingsWindow(), nullptr);
  EXPECT_TRUE(settings.isNull());
  EXPECT_EQ(policy.get(), ActivationPolicy::regular);  // the sign-in window is still open
  windows.closeLogin();
  turn();
  EXPECT_EQ(policy.get(), ActivationPolicy::accessory);
  windows.openSettings();
  EXPECT_NE(windows.settingsWindow(), nullptr);
}

TEST(CenterOnScreen, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(centeredOrigin(QRect(0, 0, 1440, 900), QSize(401, 300)), QPoint(520, 300));
  EXPECT_EQ(centeredOrigin(QRect(100, 50, 800, 600), QSize(800, 600)), QPoint(100, 50));
  EXPECT_EQ(centeredOrigin(QRect(0, 0, 100, 100), QSize(201, 201)), QPoint(-51, -51));
}

// ---- the menu's actions ----

TEST(MenuActions, RevealChoosesFolderOrNewestFile) {
  test::TempDir dir;
  const fs::path recordings = dir.path();
  platform::SimFileReveal reveal;
  fs::create_directories(recordings / "broken");
  test::writeFile(recordings / "x.brokenrec", "x");
  revealBroken(reveal, recordings, 1);
  test::writeFile(recordings / "broken" / "a.m4a", "x");
  revealBroken(reveal, recordings, 1);

  revealOutput(reveal, recordings, {});
  const fs::path older = recordings / "older.m4a";
  const fs::path newer = recordings / "newer.m4a";
  test::writeFile(older, "x");
  test::writeFile(newer, "x");
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(1));
  revealOutput(reveal, recordings, {recordings / "gone.m4a", older, newer});

  revealRefused(reveal, recordings, {older}, std::nullopt, std::nullopt);
  revealRefused(reveal, recordings, {older}, "not_media", recordings / "gone.m4a");
  revealRefused(reveal, recordings, {older}, "not_media", newer);
  EXPECT_EQ(reveal.calls,
            (std::vector<std::string>{"folder " + recordings.string(),
                                      "folder " + (recordings / "broken").string(),
                                      "folder " + recordings.string(), "select " + newer.string(),
                                      "select " + older.string(), "folder " + recordings.string(),
                                      "select " + newer.string()}));
}

TEST(MenuActions, ResendFlushesOnlyWhenTheClaimIsTaken) {
  using upload::ManualResend;
  struct Case {
    ManualResend claim;
    int flushes;
    std::string text;
  } cases[] = {
      {{ManualResend::Kind::taken, 0}, 1, "taken"},
      {{ManualResend::Kind::wait, 60}, 0, "wait(60)"},
      {{ManualResend::Kind::locked, 3600}, 0, "locked(3600)"},
      {{ManualResend::Kind::noJournal, 0}, 0, "noJournal"},
      {{ManualResend::Kind::notRefused, 0}, 0, "notRefused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int flushes = 0;
    std::int64_t seenNow = 0;
    ResendPorts ports{[&](const fs::path&, std::int64_t now) {
                        seenNow = now;
                        return c.claim;
                      },
                      [&] { ++flushes; }};
    EXPECT_EQ(resendRecording("/q/a.m4a", 1'800'000'123, ports), c.claim);
    EXPECT_EQ(seenNow, 1'800'000'123);
    EXPECT_EQ(flushes, c.flushes);
    EXPECT_EQ(resendOutcomeText(c.claim), c.text);
  }
}

// ---- the edit menu ----

// A field that leaves every shortcut to the application.
class PlainField : public QLineEdit {
 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::ShortcutOverride) return false;
    return QLineEdit::event(e);
  }
};

TEST(EditMenu, KeysCallTheFocusWidgetOnceAndRedoIsCtrlShiftZ) {
  test::qtApp();
  std::unique_ptr<QMenu> menu(EditMenu::build());
  using V = std::vector<std::string>;
  V shortcuts;
  for (QAction* a : menu->actions()) {
    shortcuts.push_back(a->isSeparator() ? "--" : a->shortcut().toString().toStdString());
  }
  EXPECT_EQ(shortcuts, (V{"Ctrl+Z", "Ctrl+Shift+Z", "--", "Ctrl+X", "Ctrl+C", "Ctrl+V", "Ctrl+A"}));
  EXPECT_EQ(menu->title().toStdString(), Loc::string("menu.edit"));

  QWidget window;
  EditMenu::install(window, *menu);
  auto* plain = new PlainField;
  auto* normal = new QLineEdit;
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(plain);
  layout->addWidget(normal);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  int undos = 0;
  QObject::connect(menu->actions()[0], &QAction::triggered, [&] { ++undos; });

  // The field that takes no shortcut gets select-all from the menu.
  plain->setFocus();
  plain->setText("hello");
  plain->deselect();
  QTest::keyClick(plain, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(plain->selectedText(), "hello");

  // A field that handles Ctrl+Z itself undoes once; the menu stays out.
  normal->setFocus();
  QTest::keyClicks(normal, "ab");
  QTest::keyClick(normal, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(normal->text(), "");
  EXPECT_EQ(undos, 0);
  QTest::keyClick(normal, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(normal->text(), "ab");
}

}  // namespace
}  // namespace quorbel
