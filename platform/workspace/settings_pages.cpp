#include "platform/workspace/settings_pages.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "platform/webauth/spawn_open.h"

namespace quorbel::platform {

bool programInPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path || program.empty() || program.find('/') != std::string::npos) return false;
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const auto candidate = std::filesystem::path(folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

namespace {

struct DesktopPanels {
  const char* program;
  const char* desktopName;  // as XDG_CURRENT_DESKTOP names it
  std::map<std::string, std::string> panels;
};

const std::vector<DesktopPanels>& desktops() {
  static const std::vector<DesktopPanels> all = {
      {DesktopSettingsPages::gnomeProgram,
       "GNOME",
       {{"privacy:Privacy_Microphone", "microphone"},
        {"privacy:Privacy_Accessibility", "universal-access"},
        {"notifications", "notifications"}}},
      {DesktopSettingsPages::kdeProgram,
       "KDE",
       {{"privacy:Privacy_Accessibility", "kcm_access"}, {"notifications", "kcm_notifications"}}},
  };
  return all;
}

bool namesDesktop(const std::string& current, const std::string& name) {
  std::stringstream names(current);
  std::string one;
  while (std::getline(names, one, ':')) {
    if (one == name) return true;
  }
  return false;
}

}  // namespace

DesktopSettingsPages::DesktopSettingsPages()
    : DesktopSettingsPages(spawnAndReap, programInPath, [] {
        const char* current = std::getenv("XDG_CURRENT_DESKTOP");
        return std::string(current ? current : "");
      }()) {}

DesktopSettingsPages::DesktopSettingsPages(Launcher launcher,
                                           std::function<bool(const std::string&)> installed,
                                           std::string currentDesktop)
    : launcher_(std::move(launcher)),
      installed_(std::move(installed)),
      currentDesktop_(std::move(currentDesktop)) {}

void DesktopSettingsPages::openPrivacy(const std::string& anchor) { open("privacy:" + anchor); }

void DesktopSettingsPages::openNotifications(const std::string& appID) {
  // Neither panel can be opened at one application; they list them all.
  if (!appID.empty()) open("notifications");
}

void DesktopSettingsPages::open(const std::string& page) {
  std::vector<const DesktopPanels*> order;
  for (const auto& d : desktops()) {
    if (namesDesktop(currentDesktop_, d.desktopName)) order.push_back(&d);
  }
  for (const auto& d : desktops()) {
    if (!namesDesktop(currentDesktop_, d.desktopName)) order.push_back(&d);
  }
  for (const auto* d : order) {
    if (installed_ && !installed_(d->program)) continue;
    const auto it = d->panels.find(page);
    if (it != d->panels.end() && launcher_) launcher_(d->program, it->second);
    return;
  }
}

void SimSettingsPages::openPrivacy(const std::string& anchor) {
  std::lock_guard lock(mutex_);
  opened_.push_back("privacy:" + anchor);
}

void SimSettingsPages::openNotifications(const std::string& appID) {
  std::lock_guard lock(mutex_);
  opened_.push_back("notifications:" + appID);
}

std::vector<std::string> SimSettingsPages::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void SimSettingsPages::clear() {
  std::lock_guard lock(mutex_);
  opened_.clear();
}

}  // namespace quorbel::platform
