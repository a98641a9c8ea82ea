#pragma once
// The real executable run in a home of its own beside the programs it
// watches, and timed when asked to quit.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/spawned_process.h"

namespace quorbel::test {

// A file's text so far; empty before anyone wrote it (a log of a program
// that has not started yet).
inline std::string textSoFar(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Waits for `done` to hold, looking every 20 ms, at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A program's environment in `home`: its data, settings, state, cache and
// runtime folders there, and the variables `passed` as this test has them
// (the buses and servers the test started).
inline std::vector<std::string> homeEnvironment(const std::filesystem::path& home,
                                                std::initializer_list<const char*> passed) {
  std::vector<std::string> out = {
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_STATE_HOME=" + (home / "state").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
  };
  for (const char* name : passed) {
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

// The same for the application itself: no display, no system bus to reach,
// and no leak report when it ends (its exit status is what is checked).
inline std::vector<std::string> applicationEnvironment(const std::filesystem::path& home,
                                                       std::initializer_list<const char*> passed) {
  std::vector<std::string> out = homeEnvironment(home, passed);
  out.insert(out.end(), {"QT_QPA_PLATFORM=offscreen",
                         "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/quorbel-system-bus",
                         "ASAN_OPTIONS=detect_leaks=0"});
  return out;
}

// The application asked to quit as the desktop asks at logout (SIGTERM),
// timed from the signal to its end.
class TimedQuit {
 public:
  explicit TimedQuit(SpawnedProcess& process)
      : process_(process), asked_(std::chrono::steady_clock::now()),
        signalled_(::kill(process.pid(), SIGTERM) == 0) {}

  // Whether the signal reached it.
  bool signalled() const { return signalled_; }
  // Its exit status once it ends within `limit`. The time it took is
  // printed, `what` saying what it quit through, and recorded for the
  // test's report.
  std::optional<int> end(std::chrono::milliseconds limit, const char* what) {
    const auto status = process_.waitFor(limit);
    took_ = std::chrono::steady_clock::now() - asked_;
    std::printf("SIGTERM to exit %s: %.0f ms\n", what, took_.count());
    ::testing::Test::RecordProperty("sigterm_to_exit_ms", static_cast<int>(took_.count()));
    return status;
  }
  // From the signal to the end, once `end` answered.
  double milliseconds() const { return took_.count(); }

 private:
  SpawnedProcess& process_;
  std::chrono::steady_clock::time_point asked_;
  bool signalled_;
  std::chrono::duration<double, std::milli> took_{};
};

}  // namespace quorbel::test
