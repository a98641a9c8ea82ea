#include "desktop/shell/tray_shell_ui.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>

#include "desktop/capture/recordings_store.h"
#include "desktop/detection/question_answers.h"
#include "desktop/services/account.h"
#include "desktop/services/app_settings.h"
#include "desktop/services/standard_defaults.h"
#include "desktop/services/telemetry.h"
#include "desktop/shell/edit_menu.h"
#include "desktop/shell/menu_actions.h"
#include "desktop/shell/program_window.h"
#include "desktop/shell/shell_log.h"
#include "desktop/shell/status_queue.h"
#include "desktop/shell/recording_alerts.h"
#include "desktop/upload/upload_block.h"
#include "desktop/upload/upload_status.h"
#include "desktop/views/settings_focus.h"
#include "platform/statusitem/dbus_status_item.h"
#include "platform/statusitem/qt_status_item.h"
#include "platform/statusitem/sim_status_item.h"

namespace quorbel {

namespace {

// With no screen (the offscreen platform) no panel can ever show an item or
// a window: the item keeps what it is handed and shows nothing.
constexpr const char* kNoTrayNoteShownKey = "noTrayNoteShown";

bool headless() { return QGuiApplication::platformName() == QLatin1String("offscreen"); }

// Our own StatusNotifierItem where a panel watches for one (it registers
// again by itself with a watcher that comes later), else Qt's embedded icon.
std::unique_ptr<platform::StatusItem> statusItemOfKind(bool statusNotifier) {
  if (statusNotifier) return std::make_unique<platform::DbusStatusItem>();
  return std::make_unique<platform::QtStatusItem>();
}

void messageBox(const std::string& title, const std::string& text) {
  if (headless()) {
    // Nobody could see or dismiss it: the loop must not wait on it.
    std::fprintf(stderr, "alert: %s — %s\n", title.c_str(), text.c_str());
    return;
  }
  // Shown without waiting for it: the loop goes on handing on and sending
  // the work the alert reports on, whether or not anyone reads it.
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Quorbel"), QString::fromStdString(title),
                              QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setInformativeText(QString::fromStdString(text));
  box->show();
}

// The way out a refusal offers, by its block.
RefusalLine::Remedy remedyFor(UploadBlock block) {
  switch (block) {
    case UploadBlock::signedOut:
      return RefusalLine::Remedy::signIn;
    case UploadBlock::notMedia:
    case UploadBlock::tooManyParts:
    case UploadBlock::terminal:
      return RefusalLine::Remedy::showFile;
    case UploadBlock::dailyLimit:
    case UploadBlock::storageFull:
    case UploadBlock::subscription:
    case UploadBlock::fileTooLarge:
    case UploadBlock::unknown:
      break;
  }
  return RefusalLine::Remedy::accountPage;
}

ProblemLine::Kind problemKind(RecordingProblem::Kind kind) {
  switch (kind) {
    case RecordingProblem::Kind::needLogin:
      return ProblemLine::Kind::needLogin;
    case RecordingProblem::Kind::notStarted:
      return ProblemLine::Kind::notStarted;
    default:
      return ProblemLine::Kind::other;
  }
}

}  // namespace

TrayShellUi::TrayShellUi(TrayServices services)
    : s_(std::move(services)),
      editMenu_(EditMenu::build()),
      windows_(s_.policy,
               TrayWindows::Hosts{
                   [this]() -> std::unique_ptr<QWidget> {
                     if (!s_.loginView) return nullptr;
                     return s_.loginView([this] { windows_.closeLogin(); });
                   },
                   s_.settingsView,
                   [this] {
                     if (s_.abandonApplePending) s_.abandonApplePending();
                     signInClosed();
                   },
                   // The edit keys work in every window of the application.
                   [this](QWidget& window) { EditMenu::install(window, *editMenu_); }}) {}

TrayShellUi::~TrayShellUi() = default;

MenuSources TrayShellUi::menuSources() {
  MenuSources s;
  Account& account = s_.account;
  const RecordingsStore& store = s_.store;
  UploadStatus& status = s_.uploadStatus;
  RecordingAlerts& alerts = s_.alerts;
  ShellActions* actions = actions_;
  s.loggedIn = [&account] { return account.isLoggedIn.get(); };
  s.email = [&account] { return account.email.get(); };
  s.captureRunning = [actions] { return actions != nullptr && actions->shellState().capturing; };
  s.capturePaused = [actions] { return actions != nullptr && actions->shellState().paused; };
  s.autoModeOn = [&settings = s_.settings] { return settings.autoMode() != AutoMode::off; };
  s.pendingSplit = [&store] { return store.pendingSplit(); };
  s.canRecord = [&store] { return store.canRecord(); };
  s.brokenCount = [&store] { return store.brokenCount(); };
  s.currentProblem = [&alerts]() -> std::optional<ProblemLine> {
    const auto& problem = alerts.current();
    if (!problem) return std::nullopt;
    return ProblemLine{problemKind(problem->kind()), problem->menuLine(), problem->body()};
  };
  s.clearProblem = [&alerts] { alerts.setCurrent(std::nullopt); };
  s.lastSuccessAt = [&status] { return status.lastSuccessAt(); };
  s.deliveredNote = [&status] { return status.deliveredNote(); };
  s.sendingName = [&status] { return status.sendingName; };
  s.refusal = [&status]() -> std::optional<RefusalLine> {
    if (!status.reason()) return std::nullopt;
    return RefusalLine{UploadBlocks::menuLine(status.reason()->block), remedyFor(status.reason()->block)};
  };
  s.permissionsMissing = [missing = s_.permissionsMissing] { return missing && missing(); };
  s.audioServerAnswers = [answers = s_.audioServerAnswers] { return !answers || answers(); };
  s.versionLine = [line = s_.versionLine] { return line; };
  s.now = [&clock = s_.clock] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  };
  return s;
}

MenuActions TrayShellUi::menuActions() {
  MenuActions a;
  ShellActions* actions = actions_;
  a.startRecording = [actions] { actions->startRecording(); };
  a.stopRecording = [actions] { actions->stopRecording(); };
  a.togglePause = [actions] { actions->togglePause(); };
  a.toggleAuto = [actions] { actions->toggleAuto(); };
  a.quit = [actions] { actions->quit(); };
  a.openLogin = [this] { openLogin(); };
  a.openSettings = [this] { openSettings(); };
  a.openPermissions = [this] { openPermissions(); };
  a.logout = [this] { logout(); };
  a.openAccountSite = [this] { openAccountSite(); };
  a.revealOutput = [this] { quorbel::revealOutput(s_.reveal, s_.store.directory(), s_.store.list()); };
  a.revealBroken = [this] {
    quorbel::revealBroken(s_.reveal, s_.store.directory(), s_.store.brokenCount());
  };
  a.revealRefused = [this] {
    const auto& reason = s_.uploadStatus.reason();
    quorbel::revealRefused(
        s_.reveal, s_.store.directory(), s_.store.list(),
        reason ? std::optional<std::string>(std::string(rawValue(reason->block))) : std::nullopt,
        reason ? reason->file : std::nullopt);
  };
  a.resendRecording = [this](const std::filesystem::path& url) {
    const RecordingsStore& store = s_.store;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 s_.clock.now().time_since_epoch())
                                 .count();
    quorbel::resendRecording(
        url, now,
        ResendPorts{[&store](const std::filesystem::path& file, std::int64_t at) {
                      return store.uploadJournal(file).claimManualResend(at);
                    },
                    s_.flushQueue});
  };
  return a;
}

void TrayShellUi::createStatusItem() {
  if (item_) return;
  if (s_.makeStatusItem) {
    item_ = s_.makeStatusItem();
  } else if (headless()) {
    item_ = std::make_unique<platform::SimStatusItem>();
  } else {
    const bool statusNotifier = platform::DbusStatusItem::watcherPresent();
    item_ = statusItemOfKind(statusNotifier);
    itemKind_ = statusNotifier ? ItemKind::statusNotifier : ItemKind::embedded;
  }
  buildTray();
  // Hidden until the shell says otherwise.
  tray_->setVisible(false);
  if (s_.makeTrayHostWatch) {
    hostWatch_ = s_.makeTrayHostWatch();
  } else if (!headless()) {
    hostWatch_ = platform::makeDesktopTrayHostWatch(s_.main);
  }
  if (hostWatch_) hostWatch_->setChanged([this] { trayHostsChanged(); });
}

void TrayShellUi::buildTray() {
  TrayShell shell;
  ShellActions* actions = actions_;
  shell.capturing = [actions] { return actions->shellState().capturing; };
  shell.toggleMuteMyTrack = [actions] { actions->toggleMuteMyTrack(); };
  shell.showMenubarIcon = [&settings = s_.settings] { return settings.showMenubarIcon(); };
  shell.setShowMenubarIcon = [&settings = s_.settings](bool on) { settings.setShowMenubarIcon(on); };
  shell.sweepRefusals = [this] { s_.uploadStatus.sweepReasons(s_.store.list()); };
  const platform::Clock& clock = s_.clock;
  tray_ = std::make_unique<Tray>(*item_, s_.main, [&clock] { return clock.uptime(); }, menuSources(),
                                 menuActions(), std::move(shell));
}

bool TrayShellUi::trayHostMissing() const {
  return hostWatch_ && hostWatch_->settled() && !hostWatch_->hosts().any();
}

void TrayShellUi::trayHostsChanged() {
  const platform::TrayHosts hosts = hostWatch_->hosts();
  shellLog(!hosts.any() ? "трей: значки в трее здесь никто не показывает"
           : hosts.statusNotifier ? "трей: значки показывает хост StatusNotifier"
                                  : "трей: значки показывает встроенный трей X11");
  if (!hosts.any()) {
    if (std::exchange(revealWhenSettled_, false)) openProgramWindow();
    return;
  }
  revealWhenSettled_ = false;
  if (programWindow_) programWindow_->dropNote();
  // A host that came later takes the item of its own kind: Qt's embedded
  // icon never turns into a StatusNotifierItem by itself.
  if (itemKind_ != ItemKind::given) moveItemTo(hosts.statusNotifier ? ItemKind::statusNotifier : ItemKind::embedded);
}

void TrayShellUi::moveItemTo(ItemKind kind) {
  if (kind == itemKind_ || !tray_) return;
  const bool visible = item_->isVisible();
  // The tray's hot-key manager lets go of the keys with the tray, and the
  // new tray takes them again.
  tray_.reset();
  item_ = statusItemOfKind(kind == ItemKind::statusNotifier);
  itemKind_ = kind;
  buildTray();
  const ShellState state = actions_->shellState();
  tray_->setCounts(state.pendingCount, state.refusedCount);
  tray_->setIcon(state.capturing, state.paused);
  tray_->populate();
  tray_->setVisible(visible);
  if (hotKeys_) tray_->registerHotkeys(*hotKeys_);
}

void TrayShellUi::revealProgram() {
  if (!hostWatch_) return;
  if (!hostWatch_->settled()) {
    revealWhenSettled_ = true;
  } else if (!hostWatch_->hosts().any()) {
    openProgramWindow();
  }
}

void TrayShellUi::openProgramWindow() {
  if (!programWindow_) {
    ShellActions* actions = actions_;
    programWindow_ = std::make_unique<ProgramWindow>(menuSources(), menuActions(), [this, actions] {
      const ShellState state = actions->shellState();
      return statusToolTip(state.iconSignedOut, state.pendingCount, state.refusedCount,
                           s_.account.isLoggedIn.get());
    });
    EditMenu::install(*programWindow_, *editMenu_);
  }
  // The user learns once why the program shows a window of its own.
  platform::UserDefaults& defaults = s_.defaults != nullptr ? *s_.defaults : standardDefaults();
  const bool told = defaults.boolFor(kNoTrayNoteShownKey).value_or(false);
  if (!told) defaults.setBool(kNoTrayNoteShownKey, true);
  shellLog(std::string("окно программы: показываем") + (programWindow_->isMinimized() ? ", оно было свёрнуто"
                                                          : programWindow_->isVisible() ? ", оно уже открыто"
                                                                                        : ""));
  programWindow_->present(!told);
}

void TrayShellUi::signInClosed() {
  // Without a tray the program would be out of reach once its only window
  // closed, signed in or not.
  if (trayHostMissing()) openProgramWindow();
}

void TrayShellUi::setStatusItemVisible(bool visible) {
  if (tray_) tray_->setVisible(visible);
}

bool TrayShellUi::statusItemVisible() const { return item_ && item_->isVisible(); }

bool TrayShellUi::restoreMenubarIcon() {
  revealProgram();
  if (!tray_) {
    const bool wasHidden = !s_.settings.showMenubarIcon();
    if (wasHidden) s_.settings.setShowMenubarIcon(true);
    return wasHidden;
  }
  return tray_->restoreMenubarIcon();
}

void TrayShellUi::setIcon(bool recording, bool paused) {
  if (tray_) tray_->setIcon(recording, paused);
}

void TrayShellUi::renderIcon() {
  if (!tray_) return;
  const ShellState state = actions_->shellState();
  tray_->setCounts(state.pendingCount, state.refusedCount);
  tray_->renderIcon(std::nullopt);
}

void TrayShellUi::populate() {
  if (tray_) tray_->populate();
  if (programWindow_ && programWindow_->isVisible()) programWindow_->refresh();
}

void TrayShellUi::refreshTooltip() {
  if (!tray_) return;
  const ShellState state = actions_->shellState();
  tray_->setCounts(state.pendingCount, state.refusedCount);
  tray_->refreshTooltip();
  // The queue changed, and the menu shows it. A panel sizes the menu from
  // the layout it holds when the menu opens, before the rebuild asked for
  // then can reach it: the menu follows the queue now, not at the opening.
  tray_->populate();
  if (programWindow_ && programWindow_->isVisible()) programWindow_->refresh();
}

void TrayShellUi::alert(const std::string& title, const std::string& text) {
  Telemetry::warn("пользователю показано окно с ошибкой", "ui.alert", std::nullopt,
                  {{"заголовок", title}, {"текст", text}});
  if (s_.showAlert) {
    s_.showAlert(title, text);
  } else {
    messageBox(title, text);
  }
}

void TrayShellUi::openLogin() { windows_.openLogin(); }

void TrayShellUi::openSettings() { windows_.openSettings(); }

void TrayShellUi::openPermissions() {
  views::SettingsFocus::shared().target.set(views::SettingsFocus::Target::missingPermission);
  windows_.openSettings();
}

void TrayShellUi::logout() {
  Telemetry::crumb("нажал «Выйти»", "user", Telemetry::Level::info,
                   {{"не_отправлено_записей", s_.store.list().size()}});
  s_.account.logout(false);
  populate();
}

void TrayShellUi::openAccountSite() {
  const auto& reason = s_.uploadStatus.reason();
  Telemetry::crumb("открыл кабинет из меню", "user", Telemetry::Level::info,
                   {{"причина", reason ? std::string(rawValue(reason->block)) : std::string()}});
  if (s_.openCabinet) s_.openCabinet(CabinetTarget::dashboard);
}

void TrayShellUi::registerHotkeys() {
  if (!tray_) return;
  if (!hotKeys_) hotKeys_ = s_.makeHotKeys ? s_.makeHotKeys() : platform::makeDesktopHotKeys(Tray::describeHotKey);
  tray_->registerHotkeys(*hotKeys_);
}

bool TrayShellUi::hotKeysFire() const { return !tray_ || tray_->hotKeysFire(); }

std::optional<platform::HotKeyTriggers> TrayShellUi::hotKeyTriggers() const {
  if (!tray_) return std::nullopt;
  return tray_->hotKeyTriggers();
}

void TrayShellUi::toggleRecording() {
  if (tray_) tray_->toggleRecording();
}

void TrayShellUi::showRecordingToast(const std::string& appID) {
  if (answers_ != nullptr) answers_->showToast(appID);
}

void TrayShellUi::showAppQuestionToast(const std::string& appID, const std::string& label) {
  if (answers_ != nullptr) answers_->showAppQuestionToast(appID, label);
}

void TrayShellUi::dismissToast() {
  if (answers_ != nullptr) answers_->dismissToast();
}

bool TrayShellUi::questionToastShown() const {
  return answers_ != nullptr && answers_->questionToastShown();
}

}  // namespace quorbel
