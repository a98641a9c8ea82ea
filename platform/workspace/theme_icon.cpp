#include "platform/workspace/theme_icon.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace quorbel::platform {

std::filesystem::path themeIconPath(const std::filesystem::path& dataHome,
                                    const std::string& name) {
  return dataHome / "icons" / "hicolor" / "scalable" / "apps" / (name + ".svg");
}

std::optional<std::filesystem::path> findThemeIcon(
    const std::vector<std::filesystem::path>& dataSearchPath, const std::string& name) {
  for (const auto& data : dataSearchPath) {
    auto file = themeIconPath(data, name);
    std::error_code error;
    if (std::filesystem::is_regular_file(file, error)) return file;
  }
  return std::nullopt;
}

bool installThemeIcon(const std::filesystem::path& dataHome, const std::string& name,
                      const std::string& svg) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return false;
  }
  const auto file = themeIconPath(dataHome, name);
  {
    std::ifstream in(file, std::ios::binary);
    if (in && std::string(std::istreambuf_iterator<char>(in), {}) == svg) return true;
  }
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return false;
  const auto temporary = file.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << svg;
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary, error);
      return false;
    }
  }
  std::filesystem::rename(temporary, file, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

}  // namespace quorbel::platform
