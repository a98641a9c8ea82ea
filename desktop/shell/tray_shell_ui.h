#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/services/cabinet.h"
#include "desktop/shell/shell_ui.h"
#include "desktop/shell/status_menu.h"
#include "desktop/shell/tray.h"
#include "desktop/shell/tray_windows.h"
#include "platform/defaults/user_defaults.h"
#include "platform/hotkeys/hot_keys.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/scheduler.h"
#include "platform/statusitem/status_item.h"
#include "platform/statusitem/tray_host_watch.h"
#include "platform/workspace/activation_policy.h"
#include "platform/workspace/reveal_file.h"

class QMenu;

namespace quorbel {

class Account;
class AppSettings;
class ProgramWindow;
class QuestionAnswers;
class RecordingAlerts;
class RecordingsStore;
class UploadStatus;

// The services the tray reads and acts on, beyond what the shell itself
// answers through ShellActions. All of them outlive the interface.
struct TrayServices {
  platform::MainLoop& main;
  const platform::Clock& clock;
  Account& account;
  AppSettings& settings;
  const RecordingsStore& store;
  RecordingAlerts& alerts;
  UploadStatus& uploadStatus;
  platform::FileReveal& reveal;
  platform::ActivationPolicyState& policy;

  // Sends the queue (after a manual resend).
  std::function<void()> flushQueue;
  // A grant the application needs is missing; absent: none is.
  std::function<bool()> permissionsMissing;
  // Whether an audio server answers; absent: one always does.
  std::function<bool()> audioServerAnswers;
  // Opens a page of the web account, signed in.
  std::function<void(CabinetTarget)> openCabinet;
  // "Quorbel <version> (<build>) · <date>".
  std::string versionLine;

  // The views of the two windows and what a sign-in window's close drops.
  // The sign-in view is handed the way to close its window.
  std::function<std::unique_ptr<QWidget>(std::function<void()> close)> loginView;
  std::function<std::unique_ptr<QWidget>()> settingsView;
  std::function<void()> abandonApplePending;

  // The tray item and the global keys; empty picks the desktop's own (the
  // panel's item, or one that shows nothing when there is no screen; the
  // portal's shortcuts on Wayland, X11 keys on $DISPLAY elsewhere).
  std::function<std::unique_ptr<platform::StatusItem>()> makeStatusItem;
  std::function<std::unique_ptr<platform::HotKeyService>()> makeHotKeys;
  // Where the notes told once are remembered; none: the standard defaults.
  platform::UserDefaults* defaults = nullptr;
  // Who shows tray items; empty watches the desktop's (none is watched
  // without a screen, where no window could be shown either).
  std::function<std::unique_ptr<platform::TrayHostWatch>()> makeTrayHostWatch;
  // Shows an alert and returns at once, the user dismisses it later; empty
  // picks a message box (only logged when there is no screen to show it on).
  std::function<void(const std::string& title, const std::string& text)> showAlert;
};

// The full interface of the tray application behind the shell's seam: the
// status item with its wave icon and the status menu, the sign-in and
// settings windows with the edit menu, the global hot keys, alerts,
// and the floating toasts (shown by the question answers once they are
// handed over). Main loop only.
class TrayShellUi final : public ShellUi {
 public:
  explicit TrayShellUi(TrayServices services);
  ~TrayShellUi() override;
  TrayShellUi(const TrayShellUi&) = delete;
  TrayShellUi& operator=(const TrayShellUi&) = delete;

  // ---- ShellUi ----
  void attach(ShellActions& actions) override { actions_ = &actions; }
  void createStatusItem() override;
  void setStatusItemVisible(bool visible) override;
  bool statusItemVisible() const override;
  bool restoreMenubarIcon() override;
  void setIcon(bool recording, bool paused) override;
  void renderIcon() override;
  void populate() override;
  void refreshTooltip() override;
  void alert(const std::string& title, const std::string& text) override;
  void openLogin() override;
  void registerHotkeys() override;
  void showRecordingToast(const std::string& appID) override;
  void showAppQuestionToast(const std::string& appID, const std::string& label) override;
  void dismissToast() override;
  bool questionToastShown() const override;

  // The toasts go through these once given; none: no toast is shown.
  void setQuestionAnswers(QuestionAnswers* answers) { answers_ = answers; }

  // A start of the program from the menu (this copy's own, or a later one
  // handed over): where no tray host would show the icon, the program's
  // window opens instead, once the first look for a host has answered.
  void revealProgram();
  // A host was looked for and none shows tray items.
  bool trayHostMissing() const override;

  // Also reached from notification answers (the microphone notice).
  void openSettings();
  // The settings at the first missing permission.
  void openPermissions();
  void logout();
  void openAccountSite();
  // Whether the global keys can fire here; the settings say so when not.
  bool hotKeysFire() const;
  std::optional<platform::HotKeyTriggers> hotKeyTriggers() const;
  // The desktop entry's record-or-stop action, handed over by a later start.
  void toggleRecording();

  // What the menu reads and does, over the services and the shell.
  MenuSources menuSources();
  MenuActions menuActions();

  // Read by tests: none before createStatusItem.
  platform::StatusItem* statusItem() const { return item_.get(); }
  Tray* tray() const { return tray_.get(); }
  TrayWindows& windows() { return windows_; }
  platform::HotKeyService* hotKeyService() const { return hotKeys_.get(); }
  QMenu& editMenu() const { return *editMenu_; }
  ProgramWindow* programWindow() const { return programWindow_.get(); }

 private:
  enum class ItemKind { given, statusNotifier, embedded };

  void buildTray();
  void trayHostsChanged();
  void moveItemTo(ItemKind kind);
  void openProgramWindow();
  void signInClosed();

  TrayServices s_;
  ShellActions* actions_ = nullptr;
  QuestionAnswers* answers_ = nullptr;
  std::unique_ptr<QMenu> editMenu_;
  TrayWindows windows_;
  std::unique_ptr<platform::StatusItem> item_;
  // Declared after the item and before the tray: the tray's hot-key manager
  // detaches from the service when the tray goes first.
  std::unique_ptr<platform::HotKeyService> hotKeys_;
  std::unique_ptr<Tray> tray_;
  ItemKind itemKind_ = ItemKind::given;
  std::unique_ptr<platform::TrayHostWatch> hostWatch_;
  std::unique_ptr<ProgramWindow> programWindow_;
  bool revealWhenSettled_ = false;
};

}  // namespace quorbel
