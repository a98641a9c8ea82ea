#include "platform/display/display_platform.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <QLibraryInfo>
#include <QString>

namespace quorbel::platform {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool waylandPluginInstalled() {
  const std::filesystem::path plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString();
  std::error_code error;
  return std::filesystem::exists(plugins / "platforms" / "libqwayland-generic.so", error);
}

}  // namespace

DisplaySession DisplaySession::fromEnvironment() {
  DisplaySession session;
  session.requested = environment("QT_QPA_PLATFORM");
  session.x11 = environment("DISPLAY").has_value();
  session.wayland = environment("WAYLAND_DISPLAY").has_value();
  session.waylandPlugin = session.wayland && waylandPluginInstalled();
  return session;
}

DisplayChoice chooseDisplay(const DisplaySession& session) {
  if (session.requested) return {};
  if (session.x11) return {"xcb"};
  if (session.wayland) {
    if (session.waylandPlugin) return {"wayland"};
    return {std::nullopt, false};
  }
  return {"offscreen"};
}

std::string windowClassOf(const std::string& entryId) {
  constexpr std::string_view suffix = ".desktop";
  if (entryId.size() > suffix.size() && entryId.ends_with(suffix)) {
    return entryId.substr(0, entryId.size() - suffix.size());
  }
  return entryId;
}

QtArguments::QtArguments(int argc, char** argv, const DisplayChoice& choice, const std::string& windowClass) {
  for (int i = 0; i < argc; ++i) {
    owned_.emplace_back(argv[i]);
    if (i != 0 || !choice.platform) continue;
    owned_.emplace_back("-platform");
    owned_.push_back(*choice.platform);
    if (*choice.platform == "xcb" && !windowClass.empty()) {
      // The instance part of WM_CLASS, which the desktops look up first.
      owned_.emplace_back("-name");
      owned_.push_back(windowClass);
    }
  }
  for (std::string& text : owned_) pointers_.push_back(text.data());
  count_ = static_cast<int>(pointers_.size());
  pointers_.push_back(nullptr);
}

}  // namespace quorbel::platform
