#pragma once
// A real bus daemon of the test's own (QUORBEL_BUS_CONFIG), standing for
// the accessibility bus the launcher hands out.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace quorbel::platform {

// A real bus daemon of the test's own, standing for the accessibility bus
// the launcher hands out; gone with the object, or when stopped.
class PrivateBus {
 public:
  PrivateBus() {
    const char* config = std::getenv("QUORBEL_BUS_CONFIG");
    int out[2];
    if (config == nullptr || pipe(out) != 0) return;
    std::vector<std::string> args = {"dbus-daemon", std::string("--config-file=") + config, "--nofork",
                                     "--print-address=" + std::to_string(out[1])};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char buffer[512];
    for (ssize_t n; address_.find('\n') == std::string::npos && (n = read(out[0], buffer, sizeof buffer)) > 0;) {
      address_.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (const auto end = address_.find('\n'); end != std::string::npos) address_.resize(end);
  }
  ~PrivateBus() { stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // Stopped as a swapping or stopped process is: it takes connections
  // and answers nothing, until it goes on.
  void freeze() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void thaw() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace quorbel::platform
