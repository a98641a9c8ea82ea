#include "desktop/services/private_temp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "desktop/services/telemetry.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Made here when missing; mkdir never creates anything behind a link, and
// lstat sees the link itself, so a folder planted by anyone else is refused,
// never followed.
bool ownPrivateFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

std::optional<fs::path> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

// Folders no other user can create a name in: the session's runtime folder,
// then the application's data folder (made here on a first run; the runtime
// folder is the session's to make).
std::optional<fs::path> fallbackFolder() {
  if (auto runtime = absoluteEnv("XDG_RUNTIME_DIR")) {
    const auto base = *runtime / "quorbel";
    if (ownPrivateFolder(base) && ownPrivateFolder(base / "tmp")) return base / "tmp";
  }
  std::optional<fs::path> data = absoluteEnv("XDG_DATA_HOME");
  if (!data) {
    if (auto home = absoluteEnv("HOME")) data = *home / ".local" / "share";
  }
  if (!data) return std::nullopt;
  std::error_code error;
  fs::create_directories(*data, error);
  const auto base = *data / "quorbel";
  if (ownPrivateFolder(base) && ownPrivateFolder(base / "tmp")) return base / "tmp";
  return std::nullopt;
}

}  // namespace

fs::path privateTempFolder() {
  std::error_code error;
  auto base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  const auto folder = base / ("quorbel-" + std::to_string(::getuid()));
  if (ownPrivateFolder(folder)) return folder;
  if (auto fallback = fallbackFolder()) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      Telemetry::warn("временная папка " + folder.string() + " чужая, беру " + fallback->string(),
                      "storage.temp_foreign", "storage.temp_foreign");
    }
    return *fallback;
  }
  fail(EACCES, "no private temporary folder");
}

int createPrivateFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail(errno, "create temporary file");
  return fd;
}

}  // namespace quorbel
