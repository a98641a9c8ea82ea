#include "platform/workspace/settings_pages.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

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

GnomeSettingsPages::GnomeSettingsPages() : GnomeSettingsPages(spawnAndReap, programInPath) {}

GnomeSettingsPages::GnomeSettingsPages(Launcher launcher,
                                       std::function<bool(const std::string&)> installed)
    : launcher_(std::move(launcher)), installed_(std::move(installed)) {}

std::optional<std::string> GnomeSettingsPages::panelFor(const std::string& anchor) {
  static const std::map<std::string, std::string> panels = {
      {"Privacy_Microphone", "microphone"},
      {"Privacy_Accessibility", "universal-access"},
  };
  const auto it = panels.find(anchor);
  if (it == panels.end()) return std::nullopt;
  return it->second;
}

void GnomeSettingsPages::openPrivacy(const std::string& anchor) {
  if (const auto panel = panelFor(anchor)) open(*panel);
}

void GnomeSettingsPages::openNotifications(const std::string& appID) {
  // The panel lists every application; it cannot be opened at one of them.
  if (!appID.empty()) open("notifications");
}

void GnomeSettingsPages::open(const std::string& panel) {
  if (installed_ && !installed_(program)) return;
  if (launcher_) launcher_(program, panel);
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
