#include "desktop/capture/store_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

namespace quorbel::store_files {

namespace fs = std::filesystem;

bool hasExtension(const fs::path& file, const std::string& extension) {
  return file.extension().string() == "." + extension;
}

std::vector<fs::path> entriesWithExtension(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code typeError;
    if (entry.is_directory(typeError)) continue;
    if (hasExtension(entry.path(), extension)) out.push_back(entry.path());
  }
  return out;
}

std::optional<std::int64_t> fileSize(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

std::optional<std::chrono::system_clock::time_point> modified(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<
      std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool setModified(const fs::path& file, std::chrono::system_clock::time_point time) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
}

void removeQuietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

std::error_code move(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace quorbel::store_files
