#define _GNU_SOURCE
#include "tests/support/stalling_lookup.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int stalled = 0;
static int released = 0;

static int stalls(const char* node) {
  static const char suffix[] = ".stall.test";
  const size_t length = node == NULL ? 0 : strlen(node);
  return length >= sizeof suffix - 1 && strcmp(node + length - (sizeof suffix - 1), suffix) == 0;
}

static void note(const char* node) {
  const char* log = getenv("QUORBEL_STALL_LOG");
  if (log == NULL || *log == '\0') return;
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const size_t length = strlen(node);
  if (write(fd, node, length) == (ssize_t)length) {
    if (write(fd, "\n", 1) != 1) {
      // The note is only for the test's eyes; a short one tells it nothing.
    }
  }
  close(fd);
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** result) {
  if (stalls(node)) {
    note(node);
    pthread_mutex_lock(&mutex);
    ++stalled;
    pthread_cond_broadcast(&changed);
    while (!released) pthread_cond_wait(&changed, &mutex);
    pthread_mutex_unlock(&mutex);
    return EAI_NONAME;
  }
  typedef int (*Lookup)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  const Lookup next = (Lookup)dlsym(RTLD_NEXT, "getaddrinfo");
  return next == NULL ? EAI_SYSTEM : next(node, service, hints, result);
}

int quorbel_stalled_lookups(void) {
  pthread_mutex_lock(&mutex);
  const int count = stalled;
  pthread_mutex_unlock(&mutex);
  return count;
}

int quorbel_wait_for_stalled_lookups(int count, int limit_ms) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += limit_ms / 1000;
  until.tv_nsec += (long)(limit_ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&mutex);
  int timedOut = 0;
  while (stalled < count && !timedOut) {
    timedOut = pthread_cond_timedwait(&changed, &mutex, &until) == ETIMEDOUT;
  }
  const int reached = stalled >= count;
  pthread_mutex_unlock(&mutex);
  return reached;
}

void quorbel_release_stalled_lookups(void) {
  pthread_mutex_lock(&mutex);
  released = 1;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
}
