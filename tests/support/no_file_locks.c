// flock as a file system without locks answers it (a network home without a
// lock service): every call fails with ENOLCK. Preloaded into the real
// executable.
#include <errno.h>
#include <sys/file.h>

int flock(int fd, int operation) {
  (void)fd;
  (void)operation;
  errno = ENOLCK;
  return -1;
}
