// A start made with the user's QT_QPA_PLATFORM on a real X server: Qt is
// started in a child process as the program starts it, so that a request Qt
// cannot carry out shows as the abort it would be.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <QGuiApplication>
#include <gtest/gtest.h>

#include "platform/display/display_platform.h"

namespace quorbel::platform {
namespace {

using namespace std::chrono_literals;

constexpr int kNoDisplayExit = 3;

struct Started {
  int status = -1;       // as waitpid tells it; -1 when the child never ended
  std::string platform;  // what Qt runs on, as the child saw it
};

// Sets the environment in a child, chooses as the program does and makes
// the application; the child tells its platform and ends.
Started startWith(const char* requested, bool x11, const char* wayland) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (requested != nullptr) setenv("QT_QPA_PLATFORM", requested, 1); else unsetenv("QT_QPA_PLATFORM");
    if (!x11) unsetenv("DISPLAY");
    if (wayland != nullptr) setenv("WAYLAND_DISPLAY", wayland, 1); else unsetenv("WAYLAND_DISPLAY");
    const DisplayChoice choice = chooseDisplay(DisplaySession::fromEnvironment());
    if (!choice.usable) _exit(kNoDisplayExit);
    char name[] = "quorbel";
    char* argv[] = {name, nullptr};
    QtArguments arguments(1, argv, choice, "com.quorbel");
    QGuiApplication application(arguments.argc(), arguments.argv());
    const std::string platform = QGuiApplication::platformName().toStdString();
    if (write(out[1], platform.data(), platform.size()) < 0) _exit(2);
    _exit(0);
  }
  close(out[1]);
  Started started;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  char buffer[64];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{out[0], POLLIN, 0};
    if (poll(&readable, 1, 100) > 0) {
      const ssize_t got = read(out[0], buffer, sizeof buffer);
      if (got > 0) started.platform.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      started.status = status;
      break;
    }
  }
  close(out[0]);
  if (started.status == -1) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  return started;
}

TEST(DisplayOnX, TheUsersRequestIsHonouredWhereItCanRunAndNeverAborts) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under with_xvfb.sh";
  struct Case {
    const char* what;
    const char* requested;
    bool x11;
    const char* wayland;
    std::optional<std::string> platform;  // none: the start ends, told why
  };
  // qt6-wayland is not installed here: "wayland" names a missing plugin,
  // "xcb" and "offscreen" installed ones.
  const Case cases[] = {
      {"nothing asked", nullptr, true, nullptr, "xcb"},
      {"Wayland asked without its plugin", "wayland", true, nullptr, "xcb"},
      {"Wayland asked without its plugin on Wayland with Xwayland", "wayland", true, "wayland-9", "xcb"},
      {"a list beginning with the missing plugin", "wayland;xcb", true, nullptr, "xcb"},
      {"a list of installed plugins", "xcb;offscreen", true, nullptr, "xcb"},
      {"an installed plugin that draws offscreen", "offscreen", true, nullptr, "offscreen"},
      {"X11 asked", "xcb", true, nullptr, "xcb"},
      {"a plugin nobody has", "cocoa", true, nullptr, "xcb"},
      {"Wayland asked without its plugin and no X display", "wayland", false, "wayland-9", std::nullopt},
  };
  for (const Case& c : cases) {
    const Started started = startWith(c.requested, c.x11, c.wayland);
    ASSERT_NE(started.status, -1) << c.what << ": the start did not end within 30 s";
    ASSERT_TRUE(WIFEXITED(started.status)) << c.what << ": ended by signal " << WTERMSIG(started.status);
    if (c.platform) {
      EXPECT_EQ(WEXITSTATUS(started.status), 0) << c.what;
      EXPECT_EQ(started.platform, *c.platform) << c.what;
    } else {
      EXPECT_EQ(WEXITSTATUS(started.status), kNoDisplayExit) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorbel::platform
