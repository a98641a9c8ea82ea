// The real executable quitting while the browser holding the microphone has
// stopped answering on the accessibility bus: its tab reading is under way
// when SIGTERM comes, and the copy still ends within 2 s. A real PulseAudio
// server, a real bus daemon for the accessibility bus, and the browser: our
// call program under Chromium's name, the child of an application on that
// bus that lists its windows and answers nothing else. Runs under
// dbus-run-session.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/accessibility/private_bus.h"
#include "tests/support/application_home.h"
#include "tests/support/fake_a11y_bus.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

  // The session bus and the sound server this test started, for both.
  const std::initializer_list<const char*> passed = {"DBUS_SESSION_BUS_ADDRESS", "PATH", "PULSE_SERVER",
                                                      "PULSE_RUNTIME_PATH"};
  std::vector<std::string> browserEnv = homeEnvironment(home.path(), passed);
  browserEnv.push_back("GIO_LAUNCHED_DESKTOP_FILE=" + entry.string());
  SpawnedProcess app(QUORBEL_FROZEN_ATSPI_APP, {bus.address(), "20", browser.string(), "440", "Chromium"},
                     browserEnv, home / "browser.log");
  ASSERT_TRUE(eventually([&] { return textSoFar(home / "browser.log").find("ready") != std::string::npos; }, 10s))
      << textSoFar(home / "browser.log");

  SpawnedProcess copy(QUORBEL_BINARY, {}, applicationEnvironment(home.path(), passed), home / "quorbel.log");
  // The call in the browser makes the copy read its tabs: the windows are listed, nothing after.
  ASSERT_TRUE(
      eventually([&] { return textSoFar(home / "browser.log").find("windows listed") != std::string::npos; }, 60s))
      << textSoFar(home / "quorbel.log");

  TimedQuit quit(copy);
  ASSERT_TRUE(quit.signalled());
  const auto status = quit.end(60s, "while a frozen browser is read");
  EXPECT_EQ(status, 0) << textSoFar(home / "quorbel.log");
  EXPECT_LT(quit.milliseconds(), 2000) << textSoFar(home / "quorbel.log");
}

}  // namespace
}  // namespace quorbel::test
