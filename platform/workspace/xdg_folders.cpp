#include "platform/workspace/xdg_folders.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace quorbel::platform {
namespace {

std::optional<std::filesystem::path> envFolder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::vector<std::filesystem::path> systemDataDirs() {
  std::vector<std::filesystem::path> dirs;
  const char* value = std::getenv("XDG_DATA_DIRS");
  const std::string list = value != nullptr ? value : "";
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string entry = list.substr(start, end - start);
    // Relative entries are invalid and ignored, as the base-directory rules say.
    if (!entry.empty() && entry.front() == '/') dirs.emplace_back(entry);
    start = end + 1;
  }
  if (dirs.empty()) dirs = {"/usr/local/share", "/usr/share"};
  return dirs;
}

}  // namespace

std::optional<XdgFolders> XdgFolders::fromEnvironment() {
  const auto home = envFolder("HOME");
  auto data = envFolder("XDG_DATA_HOME");
  auto config = envFolder("XDG_CONFIG_HOME");
  if (!data && home) data = *home / ".local" / "share";
  if (!config && home) config = *home / ".config";
  if (!data || !config) return std::nullopt;
  return XdgFolders{*data, *config, systemDataDirs()};
}

std::vector<std::filesystem::path> XdgFolders::dataSearchPath() const {
  std::vector<std::filesystem::path> path{dataHome};
  path.insert(path.end(), dataDirs.begin(), dataDirs.end());
  return path;
}

}  // namespace quorbel::platform
