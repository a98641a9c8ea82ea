#include "platform/webauth/spawn_open.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace quorbel::platform {

std::optional<pid_t> spawnOpener(const std::string& program, const std::string& address) {
  // posix_spawn takes non-const argument strings; these copies live until it
  // returns.
  std::string name = program;
  std::string argument = address;
  std::vector<char*> argv = {name.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, name.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  return pid;
}

bool spawnAndReap(const std::string& program, const std::string& address) {
  return spawnAndWatch(program, address, {});
}

bool spawnAndWatch(const std::string& program, const std::string& address,
                   std::function<void(int status)> exited) {
  const auto pid = spawnOpener(program, address);
  if (!pid) return false;
  std::thread([child = *pid, exited = std::move(exited)] {
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped == child && exited) exited(status);
  }).detach();
  return true;
}

bool openInBrowser(const std::string& address) { return spawnAndReap("xdg-open", address); }

}  // namespace quorbel::platform
