#include "desktop/upload/part_slice.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <memory>
#include <vector>

#include "desktop/services/private_temp.h"
#include "platform/ids/uuid_text.h"

namespace quorbel::PartSlice {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 262144;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The folder exists, is a real folder (not a link) and is 0700.
std::optional<PartSliceError> ensureDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return PartSliceError::io("mkdir", errno);
  }
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok()) return PartSliceError::io("mkdir", errno);
  if (::fchmod(folder.get(), 0700) != 0) return PartSliceError::io("chmod", errno);
  return std::nullopt;
}

std::optional<PartSliceError> verify(int fd, std::int64_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PartSliceError::io("fstat", errno);
  if (st.st_size != size) return PartSliceError::shortRead(st.st_size);
  return std::nullopt;
}

std::optional<PartSliceError> copy(int from, int to, std::int64_t offset, std::int64_t size) {
  std::vector<char> buffer(kCopyBuffer);
  std::int64_t copied = 0;
  while (copied < size) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(size - copied, static_cast<std::int64_t>(kCopyBuffer)));
    const ssize_t got = ::pread(from, buffer.data(), want, offset + copied);
    if (got < 0) {
      if (errno == EINTR) continue;
      return PartSliceError::io("read", errno);
    }
    if (got == 0) return PartSliceError::shortRead(copied);
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(got)) {
      const ssize_t n = ::write(to, buffer.data() + written, static_cast<std::size_t>(got) - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return PartSliceError::io("write", errno);
      }
      if (n == 0) return PartSliceError::io("write", EIO);
      written += static_cast<std::size_t>(n);
    }
    copied += got;
  }
  return std::nullopt;
}

}  // namespace

fs::path dir() { return privateTempFolder() / "quorbel-parts"; }

Result make(const fs::path& source, std::int64_t offset, std::int64_t size, const fs::path& dir) {
  if (auto error = ensureDir(dir)) return *error;
  Fd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from.ok()) {
    if (errno == ENOENT) return PartSliceError::sourceMissing();
    return PartSliceError::io("open", errno);
  }
  const fs::path slice = dir / ("part-" + platform::newUuidText() + ".bin");
  Fd to(::open(slice.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!to.ok()) return PartSliceError::io("create", errno);
  std::optional<PartSliceError> error = copy(from.get(), to.get(), offset, size);
  if (!error) error = verify(to.get(), size);
  if (!error && to.close() != 0) error = PartSliceError::io("write", errno);
  if (error) {
    to.close();
    ::unlink(slice.c_str());
    return *error;
  }
  return slice;
}

InFlight::InFlight(const fs::path& dir) {
  if (ensureDir(dir)) return;
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Shared: the copies' slices may be in flight together; a sweep waits
  // for none of them and holds the folder alone only for its short listing.
  while (fd_ >= 0 && ::flock(fd_, LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
  }
}

InFlight::~InFlight() {
  if (fd_ >= 0) ::close(fd_);
}

int sweep(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return 0;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
  if (!listing) {
    ::close(fd);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  int removed = 0;
  for (const auto& name : names) {
    if (::unlinkat(fd, name.c_str(), 0) == 0) {
      ++removed;
      continue;
    }
    // A folder: removed with what it holds; links inside are removed, never followed.
    std::error_code ec;
    if (std::filesystem::remove_all(dir / name, ec) > 0 && !ec) ++removed;
  }
  return removed;
}

}  // namespace quorbel::PartSlice
