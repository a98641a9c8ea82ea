#include "platform/workspace/install_layout.h"

#include <unistd.h>

#include <system_error>

namespace quorbel::platform {

namespace {

constexpr const char* kProgram = "quorbel";

bool isDirectory(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::string entryName() { return std::string(kApplicationId) + ".desktop"; }

}  // namespace

InstallLayout InstallLayout::of(const std::filesystem::path& executable) {
  InstallLayout layout;
  layout.executable_ = executable;
  // <prefix>/bin/quorbel with <prefix>/share/quorbel beside it; a build tree
  // never has that shape.
  const auto bin = executable.parent_path();
  if (bin.filename() == "bin" && isDirectory(bin.parent_path() / "share" / kProgram)) {
    layout.prefix_ = bin.parent_path();
  }
  return layout;
}

const InstallLayout& InstallLayout::running() {
  static const InstallLayout layout = [] {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return of(error ? std::filesystem::path(kProgram) : exe);
  }();
  return layout;
}

std::filesystem::path InstallLayout::dataDir() const {
  if (prefix_) return *prefix_ / "share" / kProgram;
  return executable_.parent_path();
}

std::optional<std::filesystem::path> installedEntry(
    const std::vector<std::filesystem::path>& dataSearchPath) {
  for (const auto& data : dataSearchPath) {
    const auto entry = data / "applications" / entryName();
    std::error_code error;
    if (std::filesystem::is_regular_file(entry, error)) return entry;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> installedExecutable(
    const std::vector<std::filesystem::path>& dataSearchPath) {
  for (const auto& data : dataSearchPath) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(data / "applications" / entryName(), error)) continue;
    // <prefix>/share/applications/<id>.desktop → <prefix>/bin/quorbel
    auto share = data.lexically_normal();
    if (share.filename().empty()) share = share.parent_path();  // a trailing "/"
    const auto program = share.parent_path() / "bin" / kProgram;
    if (isExecutableFile(program)) return program;
  }
  return std::nullopt;
}

}  // namespace quorbel::platform
