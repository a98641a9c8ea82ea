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
  const auto pid = spawnOpener(program, address);
  if (!pid) return false;
  std::thread([child = *pid] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

bool openInBrowser(const std::string& address) { return spawnAndReap("xdg-open", address); }

}  // namespace quorbel::platform
