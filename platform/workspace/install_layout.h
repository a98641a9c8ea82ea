#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::platform {

// The application's id on the desktop: its desktop entry is "<id>.desktop",
// its AppStream component and its icon in the theme carry the same name.
inline constexpr const char* kApplicationId = "com.quorbel.desktop";

// Where a copy of the program keeps the files it reads at run time. An
// installed copy is <prefix>/bin/quorbel with its files in
// <prefix>/share/quorbel; a copy in a build tree keeps them beside itself.
class InstallLayout {
 public:
  // The layout of the executable at `executable` (an absolute path).
  static InstallLayout of(const std::filesystem::path& executable);
  // The running program's layout (/proc/self/exe), found once.
  static const InstallLayout& running();

  const std::filesystem::path& executable() const { return executable_; }
  // Whether the copy sits in an installed prefix.
  bool installed() const { return prefix_.has_value(); }
  // <prefix> for an installed copy.
  const std::optional<std::filesystem::path>& prefix() const { return prefix_; }
  // <prefix>/share/quorbel when installed, else the executable's folder.
  std::filesystem::path dataDir() const;

 private:
  std::filesystem::path executable_;
  std::optional<std::filesystem::path> prefix_;
};

// The installed entry of ours the desktop finds: the first
// <data>/applications/<id>.desktop along `dataSearchPath` (the data home,
// then the system's data folders).
std::optional<std::filesystem::path> installedEntry(
    const std::vector<std::filesystem::path>& dataSearchPath);

// The program an installed copy the desktop knows runs: <prefix>/bin/quorbel
// beside the first installed entry whose prefix holds one. Nothing when no
// installed copy is there (a build tree run on its own).
std::optional<std::filesystem::path> installedExecutable(
    const std::vector<std::filesystem::path>& dataSearchPath);

}  // namespace quorbel::platform
