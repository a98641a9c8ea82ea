#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace quorbel::platform {

// Where the desktop looks for application entries, icons and default
// handlers.
struct XdgFolders {
  std::filesystem::path dataHome;    // $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path configHome;  // $XDG_CONFIG_HOME or ~/.config
  // $XDG_DATA_DIRS (its absolute entries), or /usr/local/share:/usr/share
  // when unset or empty.
  std::vector<std::filesystem::path> dataDirs;

  static std::optional<XdgFolders> fromEnvironment();
  // The data home, then the data folders: the order entries and icons are
  // looked up in.
  std::vector<std::filesystem::path> dataSearchPath() const;
};

}  // namespace quorbel::platform
