#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::test {

// A program started with exactly the environment given, its standard output
// and error appended to a log file, standard input from /dev/null. Stopped
// with SIGTERM (then SIGKILL) when it is still running at the end.
class SpawnedProcess {
 public:
  SpawnedProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::filesystem::path& log);
  ~SpawnedProcess();
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + the signal for a killed one) once it ends within
  // `limit`; nothing while it runs. Looks every few milliseconds.
  std::optional<int> waitFor(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after 20 s; the exit status.
  std::optional<int> stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace quorbel::test
