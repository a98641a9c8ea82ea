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

// GNOME's settings application, started at the panel that matches the page
// when it is installed. Screen and system-audio recording has no panel, so
// that anchor opens nothing.
class GnomeSettingsPages final : public SettingsPages {
 public:
  // Starts `program` with the panel as its one argument and reaps it; false
  // when it could not be started.
  using Launcher = std::function<bool(const std::string& program, const std::string& panel)>;

  GnomeSettingsPages();
  explicit GnomeSettingsPages(Launcher launcher,
                              std::function<bool(const std::string& program)> installed);

  void openPrivacy(const std::string& anchor) override;
  void openNotifications(const std::string& appID) override;

  // The panel of an anchor; absent when GNOME has none.
  static std::optional<std::string> panelFor(const std::string& anchor);
  static constexpr const char* program = "gnome-control-center";

 private:
  void open(const std::string& panel);

  Launcher launcher_;
  std::function<bool(const std::string&)> installed_;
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
