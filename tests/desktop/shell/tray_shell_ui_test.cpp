// The tray interface on the application delegate in virtual time: the real
// status menu, wave icon, windows and views over the real account, store and
// upload status; only the panel's item and the keyboard are simulated.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <gmock/gmock.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QWidget>

#include "desktop/detection/app_choice_store.h"
#include "desktop/services/app_settings.h"
#include "desktop/services/loc.h"
#include "desktop/shell/program_window.h"
#include "desktop/shell/tray_shell_ui.h"
#include "desktop/upload/upload_status.h"
#include "desktop/views/login_view.h"
#include "desktop/views/permissions.h"
#include "desktop/views/settings_focus.h"
#include "desktop/views/settings_view.h"
#include "platform/hotkeys/sim_hot_keys.h"
#include "platform/notify_center/notification_center.h"
#include "platform/statusitem/status_badge.h"
#include "platform/statusitem/sim_status_item.h"
#include "platform/workspace/settings_pages.h"
#include "tests/desktop/shell/qt_app.h"
#include "tests/desktop/shell/shell_fixture.h"

namespace quorbel::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

std::string t(const std::string& key) { return Loc::string(key); }

class TrayShellUiTest : public ShellFixture {
 protected:
  TrayShellUiTest() {
    qtApp();
    TrayServices s{call.loop, call.clock, *account, settings, call.store, alerts, uploadStatus, reveal, policy};
    s.flushQueue = [this] { ++flushes; };
    s.permissionsMissing = [this] { return permissions.somethingMissing(); };
    s.openCabinet = [this](CabinetTarget target) { cabinetOpens.push_back(target); };
    s.versionLine = "Quorbel 1.4 (57)";
    s.loginView = [this](std::function<void()> close) -> std::unique_ptr<QWidget> {
      return std::make_unique<views::LoginView>(
          views::LoginView::Services{*account, settings, call.loop, [](const std::string&) {},
                                     "https://web.test/login?mode=register"},
          std::move(close));
    };
    s.settingsView = [this]() -> std::unique_ptr<QWidget> {
      return std::make_unique<views::SettingsView>(views::SettingsView::Services{
          settings, choices, permissions, focus, call.loop, call.world, infoFile, [] {},
          [] { return std::optional<std::chrono::system_clock::time_point>(); },
          [] { return std::optional<std::string>(); }, {}});
    };
    s.abandonApplePending = [this] { ++abandons; };
    s.defaults = &defaults;
    s.makeTrayHostWatch = [this] {
      auto made = std::make_unique<platform::SimTrayHostWatch>(platform::TrayHosts{true, false});
      hosts = made.get();
      return made;
    };
    s.makeStatusItem = [this] {
      auto made = std::make_unique<platform::SimStatusItem>();
      item = made.get();
      return made;
    };
    s.makeHotKeys = [this] {
      auto made = std::make_unique<platform::SimHotKeys>();
      made->taken = takenKeys;
      keys = made.get();
      return made;
    };
    s.showAlert = [this](const std::string& title, const std::string& text) {
      shownAlerts.push_back(title + " | " + text);
    };
    tray = std::make_unique<TrayShellUi>(std::move(s));
    shellUi = tray.get();
  }

  ~TrayShellUiTest() override {
    app.reset();
    tray.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void launchTray() {
    makeApp();
    app->requestQuit = [this] { ++quits; };
    app->applicationDidFinishLaunching();
    ASSERT_TRUE(settle([this] { return account->ready() && item != nullptr; }));
    settle([this] { return tray->windows().loginWindow() != nullptr || flushes > 0; });
  }

  // The menu as a panel opens it: rebuilt first.
  std::vector<std::string> openMenu() {
    item->openMenu();
    std::vector<std::string> titles;
    for (QAction* action : item->menu().actions()) {
      titles.push_back(action->isSeparator() ? "--" : action->text().toStdString());
    }
    return titles;
  }

  QAction* menuItem(const std::string& key) {
    for (QAction* action : item->menu().actions()) {
      if (action->text().toStdString() == t(key)) return action;
    }
    return nullptr;
  }

  UploadStatus uploadStatus{UploadStatus::Environment{
      &call.clock, [this](const std::string& title, const std::string& body) { refusalNotices.emplace_back(title, body); },
      [] { return 0; }, [](UploadBlock, int) {}, [this] { return tray->trayHostMissing(); }}};
  std::vector<std::pair<std::string, std::string>> refusalNotices;
  platform::SimFileReveal reveal;
  platform::ActivationPolicyState policy;
  AppChoiceStore choices{defaults, call.clock};
  platform::SimSettingsPages pages;
  Permissions permissions{Permissions::Services{
      call.loop, call.world, call.world.micAuthorization(), defaults, pages,
      [](std::function<void(int)> done) { done(2); }, nullptr, [] { return true; }, nullptr, std::nullopt}};
  views::SettingsFocus focus;
  platform::JsonBundleInfo infoFile{
      nlohmann::json{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "57"}}};
  std::vector<CabinetTarget> cabinetOpens;
  std::vector<std::string> shownAlerts;
  int abandons = 0;
  int quits = 0;
  platform::SimStatusItem* item = nullptr;
  platform::SimHotKeys* keys = nullptr;
  std::set<std::pair<std::uint32_t, std::uint32_t>> takenKeys;  // held by others before launch
  platform::SimTrayHostWatch* hosts = nullptr;
  std::unique_ptr<TrayShellUi> tray;
};

// The settings list the keys only where a press can reach the program.
TEST_F(TrayShellUiTest, TheKeysFireUnlessTheDesktopTakesNoneOrTakesThemBack) {
  EXPECT_TRUE(tray->hotKeysFire()) << "nothing known before they are registered";
  launchTray();
  ASSERT_NE(keys, nullptr);
  EXPECT_TRUE(tray->hotKeysFire());
  keys->withdrawn = true;
  EXPECT_FALSE(tray->hotKeysFire());
}

TEST_F(TrayShellUiTest, NoKeyFiresWhenTheDesktopTakesNone) {
  constexpr std::uint32_t ctrlAlt = platform::hotKeyControl | platform::hotKeyOption;
  for (std::uint32_t code : {platform::keyCodeR, platform::keyCodeP, platform::keyCodeM, platform::keyCodeI}) {
    takenKeys.insert({code, ctrlAlt});
  }
  launchTray();
  ASSERT_NE(keys, nullptr);
  EXPECT_TRUE(keys->grabbed.empty());
  EXPECT_FALSE(tray->hotKeysFire());
}

TEST_F(TrayShellUiTest, SignedOutLaunchShowsTheDashedWaveTheSignInMenuAndWindow) {
  launchTray();
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->isVisible());
  EXPECT_GE(item->imageHandOvers(), 1);
  EXPECT_TRUE(item->imageIsTemplate());
  EXPECT_FALSE(item->image().isNull());
  EXPECT_TRUE(tray->tray()->iconSignedOut());
  EXPECT_EQ(tray->tray()->shownIcon()->shownKey()->style, (WaveFrames::Style{true, false}));
  EXPECT_EQ(item->toolTip(), t("menu.login"));

  const auto titles = openMenu();
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles.front(), t("menu.login"));
  EXPECT_THAT(titles, Contains(t("menu.recordAll")));
  EXPECT_THAT(titles, Contains(t("menu.quit")));
  EXPECT_EQ(titles.back(), "Quorbel 1.4 (57)");

  // Launched signed out: the sign-in window, hosting the sign-in view.
  QWidget* login = tray->windows().loginWindow();
  ASSERT_NE(login, nullptr);
  EXPECT_TRUE(login->isVisible());
  EXPECT_EQ(login->windowTitle().toStdString(), windowTitle("menu.login"));
  EXPECT_NE(login->findChild<views::LoginView*>(), nullptr);
  EXPECT_EQ(policy.get(), platform::ActivationPolicy::regular);
  // The edit keys reach the window.
  EXPECT_EQ(login->actions().size(), 6);

  // Its own close button goes through the window: abandon, back to the tray.
  login->close();
  QApplication::processEvents();
  EXPECT_EQ(abandons, 1);
  EXPECT_EQ(policy.get(), platform::ActivationPolicy::accessory);

  // The four keys were grabbed on the service the interface made.
  ASSERT_NE(keys, nullptr);
  EXPECT_THAT(keys->grabbed, ElementsAre(1, 2, 3, 5));

  // The settings item opens the settings window with its view; a close drops it.
  menuItem("menu.settings")->trigger();
  QWidget* settingsWindow = tray->windows().settingsWindow();
  ASSERT_NE(settingsWindow, nullptr);
  EXPECT_EQ(settingsWindow->windowTitle().toStdString(), windowTitle("menu.settings"));
  EXPECT_NE(settingsWindow->findChild<views::SettingsView*>(), nullptr);
  settingsWindow->close();
  QApplication::processEvents();
  EXPECT_EQ(tray->windows().settingsWindow(), nullptr);

  // The folder item reveals the recordings folder; the account page item
  // opens the dashboard.
  menuItem("menu.showFolder")->trigger();
  EXPECT_THAT(reveal.calls, ElementsAre("folder " + call.store.directory().string()));
  menuItem("menu.openAccount")->trigger();
  EXPECT_THAT(cabinetOpens, ElementsAre(CabinetTarget::dashboard));

  // Alerts are modal, and reported.
  tray->alert("Title", "Body");
  EXPECT_THAT(shownAlerts, ElementsAre("Title | Body"));
  EXPECT_NE(eventWithOp(events(), "ui.alert"), nullptr);

  // Quit reaches the shell's termination path.
  openMenu();
  menuItem("menu.quit")->trigger();
  EXPECT_EQ(quits, 1);
}

TEST_F(TrayShellUiTest, RecordingFromTheMenuAnimatesTheWaveAndTheHotKeyStopsIt) {
  storeSignIn();
  settings.setAutoMode(AutoMode::off);
  launchTray();
  ASSERT_TRUE(account->isLoggedIn.get());
  EXPECT_EQ(tray->windows().loginWindow(), nullptr);
  EXPECT_FALSE(tray->tray()->iconSignedOut());
  EXPECT_EQ(item->toolTip(), "");

  auto titles = openMenu();
  EXPECT_EQ(titles.front(), Loc::format(t("menu.loggedInAs"), {std::string(kEmail)}));
  ASSERT_NE(menuItem("menu.recordAll"), nullptr);
  menuItem("menu.recordAll")->trigger();
  ASSERT_TRUE(app->capturing());
  EXPECT_TRUE(tray->tray()->shownIcon()->animating());

  // The wave moves: 20 pictures a second reach the item.
  const int before = item->imageHandOvers();
  run(1.0);
  EXPECT_EQ(item->imageHandOvers() - before, 20);

  titles = openMenu();
  EXPECT_THAT(titles, Contains(t("menu.stop")));
  EXPECT_THAT(titles, Not(Contains(t("menu.recordAll"))));
  menuItem("menu.pauseHK")->trigger();
  EXPECT_TRUE(app->shellState().paused);
  EXPECT_FALSE(tray->tray()->shownIcon()->animating());
  EXPECT_EQ(tray->tray()->shownIcon()->shownKey()->frame, 0);
  keys->press(2);  // ⌃⌥P resumes
  EXPECT_FALSE(app->shellState().paused);

  run(2.0);
  keys->press(1);  // ⌃⌥R stops
  EXPECT_FALSE(app->capturing());
  EXPECT_FALSE(tray->tray()->shownIcon()->animating());
  EXPECT_EQ(queued().size(), 1u);
  // The kept recording waits in the queue: the menu shows its row and the
  // tool tip counts it.
  titles = openMenu();
  EXPECT_THAT(titles, Contains(t("menu.recordAll")));
  EXPECT_EQ(tray->tray()->pendingCount(), 1);
  // For a person to look at: the signed-in menu and its queue rows.
  const std::filesystem::path dir = QUORBEL_PIXEL_DIR;
  std::filesystem::create_directories(dir);
  item->menu().adjustSize();
  EXPECT_TRUE(item->menu().grab().save(QString::fromStdString((dir / "tray_menu_queue.png").string())));
  for (QAction* action : item->menu().actions()) {
    if (QMenu* rows = action->menu()) {
      EXPECT_EQ(rows->actions().size(), 1);
      rows->adjustSize();
      EXPECT_TRUE(rows->grab().save(QString::fromStdString((dir / "tray_menu_rows.png").string())));
    }
  }

  // Delivered, as the uploader marks it: the queue's line leaves the menu
  // at once, not when it next opens (a panel sizes the menu from what it
  // holds at the click).
  call.store.markUploaded(call.store.list().front(), UploadReceipt::direct(false), false);
  // This store tells its own centre; the application's tells the default one.
  platform::NotificationCenter::defaultCenter().post(qorQueueChanged);
  run(1.0);
  EXPECT_EQ(tray->tray()->pendingCount(), 0);
  bool rowsHeld = false;
  for (QAction* action : item->menu().actions()) rowsHeld = rowsHeld || action->menu() != nullptr;
  EXPECT_FALSE(rowsHeld) << "the delivered recording's line stays until the menu opens";

  // Signing out from its own item: the menu rebuilt at once, signed out.
  menuItem("menu.logout")->trigger();
  EXPECT_FALSE(account->isLoggedIn.get());
  ASSERT_FALSE(item->menu().actions().isEmpty());
  EXPECT_EQ(item->menu().actions().front()->text().toStdString(), t("menu.login"));
}

// The icon switched off in the settings during a recording stops its wave,
// and switched on again starts it.
TEST_F(TrayShellUiTest, TheSettingThatHidesTheIconStopsTheWaveUntilItShowsAgain) {
  storeSignIn();
  settings.setAutoMode(AutoMode::off);
  launchTray();
  menuItem("menu.recordAll")->trigger();
  ASSERT_TRUE(app->capturing());
  ASSERT_TRUE(tray->tray()->shownIcon()->animating());

  settings.setShowMenubarIcon(false);
  run(1.0);
  EXPECT_FALSE(item->isVisible());
  EXPECT_FALSE(tray->tray()->shownIcon()->animating());
  const int hidden = item->imageHandOvers();
  run(5.0);
  EXPECT_EQ(item->imageHandOvers(), hidden);

  settings.setShowMenubarIcon(true);
  run(1.0);
  EXPECT_TRUE(item->isVisible());
  EXPECT_TRUE(tray->tray()->shownIcon()->animating());
  EXPECT_GT(item->imageHandOvers(), hidden);
  keys->press(1);
  EXPECT_FALSE(app->capturing());
}

// The windows and the menu as pictures, for a person to look at.
TEST_F(TrayShellUiTest, WindowsAndMenuArePainted) {
  launchTray();
  openMenu();
  const std::filesystem::path dir = QUORBEL_PIXEL_DIR;
  std::filesystem::create_directories(dir);
  QMenu& menu = item->menu();
  menu.adjustSize();
  const QImage menuImage = menu.grab().toImage();
  EXPECT_GT(menuImage.width(), 100);
  EXPECT_TRUE(menuImage.save(QString::fromStdString((dir / "tray_menu.png").string())));
  // And in a right-to-left language beside a left-to-right one.
  const std::string language = AppSettings::shared().language();
  for (const std::string other : {"ar", "de"}) {
    AppSettings::shared().setLanguage(other);
    openMenu();
    menu.adjustSize();
    EXPECT_TRUE(menu.grab().save(QString::fromStdString((dir / ("tray_menu-" + other + ".png")).string())));
    // Written in the language's direction, as the windows are.
    EXPECT_EQ(menu.layoutDirection(), other == "ar" ? Qt::RightToLeft : Qt::LeftToRight);
  }
  AppSettings::shared().setLanguage(language);
  openMenu();

  tray->openSettings();
  QWidget* settingsWindow = tray->windows().settingsWindow();
  ASSERT_NE(settingsWindow, nullptr);
  QApplication::processEvents();
  const QImage settingsImage = settingsWindow->grab().toImage();
  EXPECT_GT(settingsImage.height(), 200);
  EXPECT_TRUE(settingsImage.save(QString::fromStdString((dir / "tray_settings.png").string())));

  QWidget* login = tray->windows().loginWindow();
  ASSERT_NE(login, nullptr);
  EXPECT_TRUE(login->grab().toImage().save(QString::fromStdString((dir / "tray_login.png").string())));

  // The icon as a panel gets it (the badge at its larger size), enlarged on
  // a dark panel's colour and on a light one's.
  const int size = platform::statusBadgeSizes.back();
  const QImage icon = platform::statusBadge(item->image(), item->imageIsTemplate(), size);
  ASSERT_FALSE(icon.isNull());
  QImage shown(QSize(size * 2 + 16, size + 8) * 4, QImage::Format_ARGB32);
  QPainter painter(&shown);
  painter.fillRect(0, 0, shown.width() / 2, shown.height(), QColor(0x35, 0x35, 0x35));
  painter.fillRect(shown.width() / 2, 0, shown.width() / 2, shown.height(), QColor(0xf6, 0xf5, 0xf4));
  painter.drawImage(QRect(16, 16, size * 4, size * 4), icon);
  painter.drawImage(QRect(shown.width() / 2 + 16, 16, size * 4, size * 4), icon);
  painter.end();
  EXPECT_TRUE(shown.save(QString::fromStdString((dir / "tray_icon.png").string())));
}

}  // namespace
}  // namespace quorbel::test

namespace quorbel::test {
namespace {

std::vector<std::string> rowTitles(QMenu& menu) {
  std::vector<std::string> titles;
  for (QAction* action : menu.actions()) {
    titles.push_back(action->isSeparator() ? "--" : action->text().toStdString());
  }
  return titles;
}

QPushButton* rowButton(QWidget& window, const std::string& title) {
  for (QPushButton* button : window.findChildren<QPushButton*>()) {
    if (button->isVisible() && button->text().toStdString() == title) return button;
  }
  return nullptr;
}

TEST_F(TrayShellUiTest, WithoutATrayHostEachStartOpensTheProgramWithTheMenusRows) {
  launchTray();
  // A panel shows the icon: a start from the menu opens no window.
  tray->revealProgram();
  EXPECT_EQ(tray->programWindow(), nullptr);

  hosts->set({});
  tray->revealProgram();
  ProgramWindow* window = tray->programWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  // Told why, the first time; its rows are the menu's, and do what it does.
  EXPECT_TRUE(window->noteShown());
  EXPECT_EQ(rowTitles(window->rows()), openMenu());
  const std::filesystem::path dir = QUORBEL_PIXEL_DIR;
  std::filesystem::create_directories(dir);
  // Rebuilt while it shows (the shell's state changed), it keeps room for
  // every row.
  const int height = window->height();
  tray->populate();
  EXPECT_EQ(window->height(), height);
  EXPECT_TRUE(window->grab().save(QString::fromStdString((dir / "program_window.png").string())));
  QPushButton* quit = rowButton(*window, t("menu.quit"));
  ASSERT_NE(quit, nullptr);
  quit->click();
  EXPECT_EQ(quits, 1);

  // Its only other window closed, the program stays in reach.
  window->close();
  tray->openLogin();
  ASSERT_NE(tray->windows().loginWindow(), nullptr);
  tray->windows().closeLogin();
  QApplication::processEvents();
  EXPECT_TRUE(window->isVisible());

  // A later run is not told again.
  EXPECT_EQ(defaults.boolFor("noTrayNoteShown"), true);

  // Once a host comes, the icon takes over: a start opens nothing.
  window->close();
  hosts->set({true, false});
  EXPECT_FALSE(window->noteShown());
  tray->revealProgram();
  EXPECT_FALSE(window->isVisible());
}

// The notices that send the user to a row of the icon's menu name the
// program's window where no tray shows the icon, as the desktop is when each
// is shown.
TEST_F(TrayShellUiTest, WithoutATrayHostTheNoticesSendTheUserToTheProgramsWindow) {
  struct Case {
    const char* label;
    platform::TrayHosts hosts;
    const char* farSideBody;
    const char* tooLargeBody;
  };
  const Case cases[] = {
      {"a panel shows the icon", {true, false}, "alert.farSideUnfoundBody", "block.fileTooLargeBody"},
      {"no tray host", {}, "alert.farSideUnfoundWindowBody", "block.fileTooLargeWindowBody"},
  };
  std::vector<std::pair<std::string, std::string>> posted;
  SystemNotice::install([&posted](const std::string& title, const std::string& body,
                                  const std::map<std::string, std::string>&) {
    posted.emplace_back(title, body);
  });
  storeSignIn();
  launchTray();
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    hosts->set(c.hosts);
    posted.clear();
    refusalNotices.clear();
    // A call application the server names no process for, whose far side
    // plays over another connection: only the microphone is recorded.
    call.world.updateProcess(SimCall::callPid, [](platform::SimProcessSpec& spec) {
      spec.runningInput = false;
      spec.runningOutput = true;
    });
    platform::SimProcessSpec connection;
    connection.pid = -1;
    connection.bundleID = "us.zoom.xos";
    connection.runningInput = true;
    connection.inputDevices = {"mic"};
    call.world.addProcess(connection);
    run(30);
    ASSERT_TRUE(app->capturing());
    call.world.removeProcess(-1);
    call.world.updateProcess(SimCall::callPid, [](platform::SimProcessSpec& spec) { spec.runningOutput = false; });
    run(45);
    ASSERT_FALSE(app->capturing());
    const auto told = std::find_if(posted.begin(), posted.end(), [](const auto& notice) {
      return notice.first == t("alert.farSideUnfoundTitle");
    });
    ASSERT_NE(told, posted.end());
    EXPECT_EQ(told->second, Loc::format(t(c.farSideBody), {t("menu.recordAll")}));

    uploadStatus.blocked(UploadBlock::fileTooLarge, call.store.directory() / ("refused" + std::to_string(++refused)));
    ASSERT_EQ(refusalNotices.size(), 1u);
    EXPECT_EQ(refusalNotices[0].second, t(c.tooLargeBody));
  }
  SystemNotice::install({});
  for (const char* key : {"alert.farSideUnfoundWindowBody", "block.fileTooLargeWindowBody"}) {
    EXPECT_EQ(Loc::lookup(key, "en").find("tray"), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace quorbel::test
