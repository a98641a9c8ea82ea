// A user's service manager starting a server on demand, as systemd does for
// its socket units: it binds and listens on every path given, starts the
// command after "--" with the first listener handed to it (as fd 3, with
// LISTEN_FDS=1 and LISTEN_PID), keeps that listener open itself, and accepts
// and holds the connections made to the others, as the services behind them
// would. On SIGTERM it ends the command, then itself; it ends with the
// command too.
//
//   socket_manager PATH... -- COMMAND [ARG...]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int listenAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return -1;
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 16) != 0) {
    return -1;
  }
  return fd;
}

// The command's exit status, waiting at most `ms` for it.
int reap(pid_t child, int signalFd, int ms) {
  int status = 0;
  for (int waited = 0; waited <= ms; waited += 50) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pollfd sig{signalFd, POLLIN, 0};
    if (::poll(&sig, 1, 50) > 0) {
      signalfd_siginfo info{};
      [[maybe_unused]] const ssize_t got = ::read(signalFd, &info, sizeof(info));
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return 137;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  int at = 1;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) paths.emplace_back(argv[at]);
  if (paths.empty() || at + 1 >= argc) {
    std::fprintf(stderr, "usage: socket_manager PATH... -- COMMAND [ARG...]\n");
    return 2;
  }
  std::vector<int> listeners;
  for (const std::string& path : paths) {
    const int fd = listenAt(path);
    if (fd < 0) {
      std::fprintf(stderr, "socket_manager: cannot listen at %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return 1;
    }
    listeners.push_back(fd);
  }

  sigset_t handled;
  sigemptyset(&handled);
  for (const int s : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&handled, s);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  const int signalFd = ::signalfd(-1, &handled, SFD_CLOEXEC);

  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    // The command ends with us, however we end.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (listeners.front() == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (::dup2(listeners.front(), 3) != 3) {
      _exit(127);
    }
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::unsetenv("LISTEN_FDNAMES");
    ::execvp(argv[at + 1], argv + at + 1);
    std::fprintf(stderr, "socket_manager: cannot start %s: %s\n", argv[at + 1],
                 std::strerror(errno));
    _exit(127);
  }

  std::vector<pollfd> watched{{signalFd, POLLIN, 0}};
  for (std::size_t i = 1; i < listeners.size(); ++i) watched.push_back({listeners[i], POLLIN, 0});
  std::vector<int> held;
  for (;;) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((watched[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signalFd, &info, sizeof(info)) != sizeof(info)) continue;
      if (info.ssi_signo == SIGCHLD) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
          return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        continue;
      }
      ::kill(child, SIGTERM);
      return reap(child, signalFd, 2000);
    }
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if ((watched[i].revents & POLLIN) == 0) continue;
      const int accepted = ::accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) held.push_back(accepted);
    }
  }
  ::kill(child, SIGTERM);
  return reap(child, signalFd, 2000);
}
