#include "desktop/capture/file_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace quorbel {

namespace {

std::atomic<FileHold::LockCall> lockCall{&::flock};

enum class Lock { taken, heldElsewhere, notSupported };

Lock lockNow(int fd) {
  int rc = 0;
  int error = 0;
  do {
    rc = lockCall.load()(fd, LOCK_EX | LOCK_NB);
    error = rc == 0 ? 0 : errno;
  } while (rc != 0 && error == EINTR);
  if (rc == 0) return Lock::taken;
  if (error == EWOULDBLOCK) return Lock::heldElsewhere;
  // ENOLCK, EOPNOTSUPP and the like say nothing about other copies: the
  // file system keeps no locks, and a file nobody can hold is free.
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    std::fprintf(stderr, "quorbel: блокировки файлов записей не работают (%s), файлы считаем свободными\n",
                 std::strerror(error));
  }
  return Lock::notSupported;
}

bool heldByOther(int fd) { return lockNow(fd) == Lock::heldElsewhere; }

// An unnamed file in the folder, held, then given its name: it appears
// already held. -1 where the file system has no unnamed files.
int createHeldUnnamed(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (heldByOther(fd) || ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) != 0) {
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
    if (heldByOther(fd)) {
      // Another process holds what this one just created: not ours to write.
      ::close(fd);
      return nullptr;
    }
  }
  return std::unique_ptr<FileHold>(new FileHold(fd));
}

std::unique_ptr<FileHold> FileHold::tryHold(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (heldByOther(fd)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileHold>(new FileHold(fd));
}

bool FileHold::heldElsewhere(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = heldByOther(fd);
  ::close(fd);
  return held;
}

FileHold::LockCall FileHold::swapLockCall(LockCall call) { return lockCall.exchange(call); }

FileHold::~FileHold() { ::close(fd_); }

}  // namespace quorbel
