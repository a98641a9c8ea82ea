#include "tests/support/pipewire_daemon.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifndef QUORBEL_PIPEWIRE_DAEMON_SCRIPT
#error "QUORBEL_PIPEWIRE_DAEMON_SCRIPT names tests/support/pipewire_daemon.sh"
#endif

namespace quorbel::test {

namespace {

pid_t spawn(const std::vector<std::string>& argv, int stdinFd, int stdoutFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (stdinFd >= 0) ::dup2(stdinFd, 0);
    if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

bool waitExit(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int s = 0;
    const pid_t done = ::waitpid(pid, &s, WNOHANG);
    if (done == pid || done < 0) {
      if (status != nullptr) *status = s;
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

PipeWireDaemon::PipeWireDaemon(const std::filesystem::path& folder) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    failure_ = "no pipes";
    return;
  }
  script_ = spawn({"bash", QUORBEL_PIPEWIRE_DAEMON_SCRIPT, folder.string()}, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  toScript_ = in[1];
  FILE* lines = ::fdopen(out[0], "r");
  char buffer[4096];
  while (lines != nullptr && std::fgets(buffer, sizeof buffer, lines) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line == "ready") {
      ready_ = true;
      break;
    }
    if (line.rfind("failed: ", 0) == 0) {
      failure_ = line.substr(8);
      break;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (name == "QUORBEL_TEST_MIC_FIFO") fifo_ = value;
    ::setenv(name.c_str(), value.c_str(), 1);
    setNames_.push_back(name);
  }
  if (lines != nullptr) std::fclose(lines);
  if (!ready_ && failure_.empty()) failure_ = "the daemon script ended without an answer";
  if (!ready_) stop();
}

PipeWireDaemon::~PipeWireDaemon() { stop(); }

void PipeWireDaemon::stop() {
  if (toScript_ >= 0) {
    ::close(toScript_);
    toScript_ = -1;
  }
  if (script_ > 0) {
    if (!waitExit(script_, std::chrono::seconds(10))) {
      ::kill(script_, SIGKILL);
      waitExit(script_, std::chrono::seconds(2));
    }
    script_ = -1;
  }
  for (const auto& name : setNames_) ::unsetenv(name.c_str());
  setNames_.clear();
}

ChildProgram::ChildProgram(std::vector<std::string> argv) { pid_ = spawn(argv, -1, -1); }

ChildProgram::~ChildProgram() { stop(); }

void ChildProgram::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!waitExit(pid_, std::chrono::seconds(3))) {
    ::kill(pid_, SIGKILL);
    waitExit(pid_, std::chrono::seconds(2));
  }
  pid_ = -1;
}

int runCommand(const std::vector<std::string>& argv, std::string* output) {
  int out[2] = {-1, -1};
  if (output != nullptr && ::pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawn(argv, -1, out[1]);
  if (out[1] >= 0) ::close(out[1]);
  if (pid <= 0) {
    if (out[0] >= 0) ::close(out[0]);
    return -1;
  }
  if (output != nullptr) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
      output->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
  }
  int status = 0;
  if (!waitExit(pid, std::chrono::seconds(20), &status)) {
    ::kill(pid, SIGKILL);
    waitExit(pid, std::chrono::seconds(2));
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quorbel::test
