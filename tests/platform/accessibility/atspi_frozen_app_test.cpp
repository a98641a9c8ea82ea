// The AT-SPI service beside an application that stopped answering, and
// beside an accessibility bus that stopped altogether: a read ends by its
// one deadline, whatever it asks, and holds nobody else longer. Real bus
// daemons, a real application process; runs under dbus-run-session.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accessibility/atspi/atspi_accessibility.h"
#include "tests/platform/accessibility/private_bus.h"
#include "tests/support/fake_a11y_bus.h"

namespace quorbel::platform {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// What the deadline may be overrun by on a loaded machine: scheduling and
// the few exchanges with the bus daemon, never another timeout.
constexpr auto kSlack = 400ms;

double secondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// tests/support/frozen_atspi_app: lists itself, and the listing of its
// windows, then answers nothing.
class FrozenApp {
 public:
  FrozenApp(const std::string& bus, int elements) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> args = {QUORBEL_FROZEN_ATSPI_APP, bus, std::to_string(elements)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string said;
    char buffer[64];
    for (ssize_t n; said.find('\n') == std::string::npos && (n = read(out[0], buffer, sizeof buffer)) > 0;) {
      said.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    ready_ = said == "ready\n";
  }
  ~FrozenApp() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  FrozenApp(const FrozenApp&) = delete;
  FrozenApp& operator=(const FrozenApp&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

class AtspiFrozen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(launcher.start());
    ASSERT_FALSE(bus.address().empty()) << "no bus daemon";
    launcher.setAddress(bus.address());
  }

  test::FakeA11yBus launcher;
  PrivateBus bus;
};

// A browser whose windows' listing came back and nothing after it: every
// element's role, name and states go unanswered. One read of its windows,
// and a read of another thread started meanwhile, each end by their
// deadline, and the watch for browsers stops at once.
TEST_F(AtspiFrozen, AnApplicationThatStopsAnsweringCostsOneDeadlinePerRead) {
  FrozenApp app(bus.address(), 20);
  ASSERT_TRUE(app.ready());
  auto ax = makeAtspiAccessibility(
      AtspiOptions{.watchForBrowsers = [](std::int32_t) { return false; }, .busTimeoutMs = 1000});
  ASSERT_NE(ax, nullptr);
  constexpr double deadline = 0.2;
  ASSERT_EQ(ax->setMessagingTimeout(ax->systemWide(), deadline), AXError::success);

  std::atomic<bool> started{false};
  AXCopyResult windows;
  double windowsTook = 0;
  std::thread first([&] {
    const auto at = Steady::now();
    started = true;
    windows = ax->copyAttributeValue(ax->application(app.pid()), "AXWindows");
    windowsTook = secondsSince(at);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // the first read holds the service now
  const auto second = Steady::now();
  const AXCopyResult title = ax->copyAttributeValue(ax->application(app.pid()), "AXTitle");
  const double secondTook = secondsSince(second);
  const auto stopping = Steady::now();
  stopAtspiWatch(*ax);
  const double stopTook = secondsSince(stopping);
  first.join();

  const double slack = std::chrono::duration<double>(kSlack).count();
  std::printf("AXWindows of a frozen application: %.3f s; a read waiting behind it: %.3f s\n", windowsTook,
              secondTook);
  EXPECT_EQ(windows.error, AXError::cannotComplete);
  EXPECT_LT(windowsTook, deadline + slack) << "one read outlived its deadline";
  EXPECT_EQ(title.error, AXError::cannotComplete);
  EXPECT_LT(secondTook, 2 * deadline + slack) << "a read was held beyond the one before it";
  EXPECT_LT(stopTook, deadline + slack);
}

// The bus daemon itself stopped: joining it, and every read after, end by
// their deadline instead of libdbus's own 25 s for the bus's greeting.
TEST_F(AtspiFrozen, ABusThatStoppedHoldsNeitherTheStartNorARead) {
  bus.freeze();
  auto start = Steady::now();
  auto ax = makeAtspiAccessibility(AtspiOptions{.busTimeoutMs = 500});
  const double startTook = secondsSince(start);
  ASSERT_NE(ax, nullptr) << "the launcher answered: the service is made, its bus still to be joined";
  EXPECT_LT(startTook, 2 * 0.5 + 0.5 + std::chrono::duration<double>(kSlack).count());
  EXPECT_FALSE(ax->isProcessTrusted()) << "trusted while its bus cannot be joined";

  ASSERT_EQ(ax->setMessagingTimeout(ax->systemWide(), 0.2), AXError::success);
  std::this_thread::sleep_for(1s);  // the bus is looked for again once a second
  start = Steady::now();
  const AXCopyResult read = ax->copyAttributeValue(ax->application(getpid()), "AXWindows");
  EXPECT_EQ(read.error, AXError::cannotComplete);
  EXPECT_LT(secondsSince(start), 0.2 + std::chrono::duration<double>(kSlack).count());
  bus.thaw();
}

}  // namespace
}  // namespace quorbel::platform
