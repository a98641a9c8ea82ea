#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::platform {

// Where a scalable application icon of the user's own lives in the hicolor
// theme, the one every icon theme falls back to:
// <data>/icons/hicolor/scalable/apps/<name>.svg.
std::filesystem::path themeIconPath(const std::filesystem::path& dataHome, const std::string& name);

// The icon's file as the desktop finds it: the first of those files along
// `dataSearchPath` (the data home, then the system's data folders).
std::optional<std::filesystem::path> findThemeIcon(
    const std::vector<std::filesystem::path>& dataSearchPath, const std::string& name);

// Puts `svg` there, so that desktop entries, window managers and
// notification servers find the icon by its name. The file is replaced
// atomically and only when its content differs. False on any failure, and
// for a name that is not one plain file name.
bool installThemeIcon(const std::filesystem::path& dataHome, const std::string& name,
                      const std::string& svg);

}  // namespace quorbel::platform
