#include "desktop/capture/file_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorbel {

namespace {

bool lockNow(int fd) {
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// An unnamed file in the folder, held, then given its name: it appears
// already held. -1 where the file system has no unnamed files.
int createHeldUnnamed(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (!lockNow(fd) || ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<FileHold> FileHold::create(const std::filesystem::path& file) {
  int fd = createHeldUnnamed(file);
  if (fd < 0) {
    // Created, then held at once: the moment between is as short as it
    // can be made here.
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    if (!lockNow(fd)) {
      ::close(fd);
      return nullptr;
    }
  }
  return std::unique_ptr<FileHold>(new FileHold(fd));
}

std::unique_ptr<FileHold> FileHold::tryHold(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (!lockNow(fd)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileHold>(new FileHold(fd));
}

bool FileHold::heldElsewhere(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = !lockNow(fd);
  ::close(fd);
  return held;
}

FileHold::~FileHold() { ::close(fd_); }

}  // namespace quorbel
