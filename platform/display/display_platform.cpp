#include "platform/display/display_platform.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QPluginLoader>
#include <QString>

namespace quorbel::platform {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t to = std::min(text.find(separator, from), text.size());
    parts.push_back(text.substr(from, to - from));
    from = to + 1;
  }
  return parts;
}

// Where Qt looks for its platform plugins: the folder named for them alone,
// the platforms folder under each plugin folder of the environment, then
// the one it was built with.
std::vector<std::filesystem::path> pluginFolders() {
  std::vector<std::filesystem::path> folders;
  if (const auto own = environment("QT_QPA_PLATFORM_PLUGIN_PATH")) folders.emplace_back(*own);
  if (const auto extra = environment("QT_PLUGIN_PATH")) {
    for (const std::string& folder : split(*extra, ':')) {
      if (!folder.empty()) folders.push_back(std::filesystem::path(folder) / "platforms");
    }
  }
  folders.push_back(std::filesystem::path(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()) / "platforms");
  return folders;
}

// A plugin's keys are read from its metadata, as Qt matches them, without
// loading the library: a file's name says nothing for certain.
std::set<std::string> installedPlugins() {
  std::set<std::string> keys;
  for (const std::filesystem::path& folder : pluginFolders()) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (entry.path().extension() != ".so") continue;
      QPluginLoader loader(QString::fromStdString(entry.path().string()));
      const QJsonArray found = loader.metaData().value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("Keys")).toArray();
      for (const auto& key : found) keys.insert(lowered(key.toString().toStdString()));
    }
  }
  return keys;
}

// The name of the plugin an entry of QT_QPA_PLATFORM asks for, less its
// options; of a list, the first entry's.
std::string keyOf(const std::string& entry) { return lowered(entry.substr(0, entry.find_first_of(":;"))); }

bool displayFor(const DisplaySession& session, const std::string& key) {
  if (key == "xcb") return session.x11;
  if (key.starts_with("wayland")) return session.wayland;
  return true;  // offscreen and the like draw without a display server
}

DisplayChoice ownChoice(const DisplaySession& session) {
  if (session.x11) return {"xcb"};
  if (session.wayland) {
    if (session.waylandPlugin) return {"wayland"};
    return {std::nullopt, false};
  }
  return {"offscreen"};
}

}  // namespace

DisplaySession DisplaySession::fromEnvironment() {
  DisplaySession session;
  session.requested = environment("QT_QPA_PLATFORM");
  session.x11 = environment("DISPLAY").has_value();
  session.wayland = environment("WAYLAND_DISPLAY").has_value();
  // Only a request or a Wayland session makes the plugins matter: a start
  // on X11 alone reads no plugin's file.
  if (session.requested || session.wayland) session.plugins = installedPlugins();
  session.waylandPlugin = session.wayland && session.plugins.contains("wayland");
  return session;
}

DisplayChoice chooseDisplay(const DisplaySession& session) {
  if (!session.requested) return ownChoice(session);
  std::string kept;
  for (const std::string& entry : split(*session.requested, ';')) {
    if (entry.empty()) continue;
    const std::string key = keyOf(entry);
    if (!session.plugins.contains(key) || !displayFor(session, key)) continue;
    if (!kept.empty()) kept += ';';
    kept += entry;
  }
  if (!kept.empty()) return {kept};
  DisplayChoice own = ownChoice(session);
  own.setAside = session.requested;
  return own;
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
    if (keyOf(*choice.platform) == "xcb" && !windowClass.empty()) {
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
