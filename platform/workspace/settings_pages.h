#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::platform {

// The system settings pages the application sends the user to when a grant
// is missing: a privacy page named by its anchor ("Privacy_Microphone",
// "Privacy_ScreenCapture", "Privacy_Accessibility"), or the notification
// settings of one application. Opening never fails towards the caller: a
// page the desktop does not have opens nothing.
class SettingsPages {
 public:
  virtual ~SettingsPages() = default;
  virtual void openPrivacy(const std::string& anchor) = 0;
  virtual void openNotifications(const std::string& appID) = 0;
};

// The desktop's own settings application (GNOME's or KDE's), started at the
// panel that matches the page. The running desktop's application comes
// first (XDG_CURRENT_DESKTOP); the other one is used when only it is
// installed. A page the chosen desktop has no panel for opens nothing: screen
// and system-audio recording has none anywhere, KDE has no microphone grant.
class DesktopSettingsPages final : public SettingsPages {
 public:
  // Starts `program` with the panel as its one argument and reaps it; false
  // when it could not be started.
  using Launcher = std::function<bool(const std::string& program, const std::string& panel)>;

  DesktopSettingsPages();
  DesktopSettingsPages(Launcher launcher, std::function<bool(const std::string& program)> installed,
                       std::string currentDesktop);

  void openPrivacy(const std::string& anchor) override;
  void openNotifications(const std::string& appID) override;

  static constexpr const char* gnomeProgram = "gnome-control-center";
  static constexpr const char* kdeProgram = "systemsettings";

 private:
  // "privacy:<anchor>" or "notifications" → the panel argument.
  void open(const std::string& page);

  Launcher launcher_;
  std::function<bool(const std::string&)> installed_;
  std::string currentDesktop_;
};

// Whether `program` is an executable file in one of the PATH folders.
bool programInPath(const std::string& program);

// Remembers what it was asked to open, for tests and the simulated demo.
class SimSettingsPages final : public SettingsPages {
 public:
  void openPrivacy(const std::string& anchor) override;
  void openNotifications(const std::string& appID) override;

  // "privacy:<anchor>" and "notifications:<app id>", in order.
  std::vector<std::string> opened() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

}  // namespace quorbel::platform
