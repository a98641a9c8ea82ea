// The real executable quitting while the browser holding the microphone has
// stopped answering on the accessibility bus: its tab reading is under way
// when SIGTERM comes, and the copy still ends within 2 s. A real PulseAudio
// server, a real bus daemon for the accessibility bus, and the browser: our
// call program under Chromium's name, the child of an application on that
// bus that lists its windows and answers nothing else. Runs under
// dbus-run-session.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/accessibility/private_bus.h"
#include "tests/support/fake_a11y_bus.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/spawned_process.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(FrozenBrowserQuit, TheQuitDoesNotWaitForABrowserThatStoppedAnswering) {
  TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  PulseDaemon pulse(home / "pulse");
  if (!pulse.ready()) GTEST_SKIP() << "no PulseAudio server here: " << pulse.failure();
  FakeA11yBus launcher;
  ASSERT_TRUE(launcher.start());
  platform::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "no bus daemon";
  launcher.setAddress(bus.address());

  // The browser's entry, found by the environment its processes inherit.
  const fs::path browser = home / "bin" / "chromium";
  fs::create_directories(browser.parent_path());
  fs::copy_file(QUORBEL_PULSE_CALL, browser);
  const fs::path entry = home / "data" / "applications" / "chromium.desktop";
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Chromium\nExec=" << QUORBEL_FROZEN_ATSPI_APP
                       << "\n";

  std::vector<std::string> common = {
      "HOME=" + home.path().string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_STATE_HOME=" + (home / "state").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
  };
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "PATH", "PULSE_SERVER", "PULSE_RUNTIME_PATH"}) {
    if (const char* value = std::getenv(name)) common.push_back(std::string(name) + "=" + value);
  }
  std::vector<std::string> browserEnv = common;
  browserEnv.push_back("GIO_LAUNCHED_DESKTOP_FILE=" + entry.string());
  SpawnedProcess app(QUORBEL_FROZEN_ATSPI_APP, {bus.address(), "20", browser.string(), "440", "Chromium"},
                     browserEnv, home / "browser.log");
  ASSERT_TRUE(eventually([&] { return readAll(home / "browser.log").find("ready") != std::string::npos; }, 10s))
      << readAll(home / "browser.log");

  std::vector<std::string> quorbelEnv = common;
  quorbelEnv.insert(quorbelEnv.end(), {"QT_QPA_PLATFORM=offscreen",
                                       "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/quorbel-system-bus",
                                       "ASAN_OPTIONS=detect_leaks=0"});
  SpawnedProcess copy(QUORBEL_BINARY, {}, quorbelEnv, home / "quorbel.log");
  // The call in the browser makes the copy read its tabs: the windows are listed, nothing after.
  ASSERT_TRUE(
      eventually([&] { return readAll(home / "browser.log").find("windows listed") != std::string::npos; }, 60s))
      << readAll(home / "quorbel.log");

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(copy.pid(), SIGTERM), 0);
  const auto status = copy.waitFor(60s);
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked);
  std::printf("SIGTERM to exit while a frozen browser is read: %.0f ms\n", took.count());
  RecordProperty("sigterm_to_exit_ms", static_cast<int>(took.count()));
  EXPECT_EQ(status, 0) << readAll(home / "quorbel.log");
  EXPECT_LT(took.count(), 2000) << readAll(home / "quorbel.log");
}

}  // namespace
}  // namespace quorbel::test
