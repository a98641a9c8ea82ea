#include "platform/workspace/termination_signals.h"

#include <csignal>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace quorbel::platform {

namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void TerminationSignals::blockEarly() {
  const sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals(std::function<void()> quit) {
  const sigset_t set = terminationSet();
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) return;
  // Blocked only once the descriptor exists, so a failure keeps the
  // default actions.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [fd = fd_, quit = std::move(quit)] {
                     signalfd_siginfo info{};
                     while (::read(fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
                       if (quit) quit();
                     }
                   });
}

TerminationSignals::~TerminationSignals() {
  notifier_.reset();
  if (fd_ >= 0) {
    ::close(fd_);
    const sigset_t set = terminationSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace quorbel::platform
