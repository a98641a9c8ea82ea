#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/services/cabinet.h"
#include "desktop/shell/tray_shell_ui.h"
#include "desktop/views/ax_guide.h"
#include "desktop/views/permissions.h"
#include "platform/workspace/reveal_file.h"
#include "platform/workspace/settings_pages.h"

namespace quorbel {

namespace platform {
struct AudioSystem;
class UserNotifications;
}  // namespace platform

class AppChoiceStore;

// What the running tray application hosts besides the shell: the one
// permissions model (read by the menu, the settings window and telemetry),
// the accessibility guide, the web account pages, the file manager, and the
// sign-in and settings views in the tray's windows.
class TrayHost {
 public:
  struct Inputs {
    platform::MainLoop& main;
    platform::Scheduler& worker;
    Account& account;
    AppSettings& settings;
    const RecordingsStore& store;
    RecordingAlerts& alerts;
    UploadStatus& uploadStatus;
    AppChoiceStore& choices;
    const platform::AudioSystem& audio;
    platform::UserNotifications& notifications;
    // The account queue's client: it stops with the quit, so the web-account
    // link cannot hold the exit for a server that does not answer.
    ApiClient api;
    // Sends the queue; may be set after the host is built.
    std::function<void()> flushQueue;
    std::string version;
    std::string build;
    std::optional<std::chrono::system_clock::time_point> builtAt;
    // Whether the desktop's accessibility bus was found; unset: it always is.
    std::function<bool()> accessibilityBus = {};
  };

  explicit TrayHost(Inputs inputs);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  TrayShellUi& ui() { return *ui_; }
  Permissions& permissions() { return permissions_; }
  // The uploader's flush, once the uploader exists.
  void setFlushQueue(std::function<void()> flush);

  // The launch task's permission step: the states read again, then the
  // accessibility guide with its introduction when the user started the
  // application (no arguments), it is not trusted and the guide was never
  // shown.
  void refreshPermissions(bool startedWithoutArguments);

 private:
  Inputs in_;
  platform::DesktopSettingsPages pages_;
  platform::FreedesktopFileReveal reveal_;
  views::AXGuide guide_;
  Permissions permissions_;
  Cabinet cabinet_;
  std::unique_ptr<TrayShellUi> ui_;
  std::vector<std::function<void()>> unsubscribe_;
  // What the menu's permission lines last followed: a grant missing, an
  // audio server answering.
  std::pair<bool, bool> menuLines_;
};

}  // namespace quorbel
