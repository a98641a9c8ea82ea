// The accessibility trust, and the choice of the service at start, against a
// launcher on a private session bus that answers, hangs and goes away. Runs
// under dbus-run-session.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accessibility/atspi/a11y_bus.h"
#include "platform/accessibility/atspi/a11y_trust.h"
#include "platform/accessibility/atspi/atspi_accessibility.h"
#include "platform/accessibility/atspi/atspi_start.h"
#include "platform/runloop/manual_loop.h"
#include "tests/support/fake_a11y_bus.h"

extern char** environ;

namespace quorbel::platform {
namespace {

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
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class A11yTrust : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(launcher.start()); }

  // The trust as the backend keeps it, its questions on a queue the test
  // runs, so that the caller's thread is seen never to ask.
  std::unique_ptr<A11yBusTrust> trust(bool trusted) {
    return std::make_unique<A11yBusTrust>(trusted, A11yBusTrust::Options{&clock, queue});
  }

  test::FakeA11yBus launcher;
  ManualClock clock;
  ManualLoop loop{clock};
  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>(loop);
};

TEST_F(A11yTrust, TheBusAnswersInThreeWays) {
  EXPECT_EQ(askAccessibilityBus(1000), A11yBusAnswer::answers);
  EXPECT_EQ(askAccessibilitySwitch(1000), A11ySwitchAnswer::on);
  launcher.setSwitch(false);
  EXPECT_EQ(askAccessibilitySwitch(1000), A11ySwitchAnswer::off);
  EXPECT_EQ(accessibilityEnabled(1000), std::optional<bool>(false));
  launcher.setSilent(true);
  EXPECT_EQ(askAccessibilityBus(100), A11yBusAnswer::silent);
  EXPECT_EQ(askAccessibilitySwitch(100), A11ySwitchAnswer::silent);
  launcher.stop();
  EXPECT_EQ(askAccessibilityBus(1000), A11yBusAnswer::absent);
  EXPECT_EQ(askAccessibilitySwitch(1000), A11ySwitchAnswer::off);
  EXPECT_FALSE(accessibilityBusAnswers(1000));
}

TEST_F(A11yTrust, TheSwitchTurnedOffRevokesAndTurnedOnGrants) {
  auto t = trust(true);
  launcher.setSwitch(false);
  clock.advance(5.0);
  EXPECT_TRUE(t->current());
  loop.runPending();
  EXPECT_FALSE(t->current()) << "a bus that answers is not enough: the switch is off";
  launcher.setSwitch(true);
  clock.advance(5.0);
  t->current();
  loop.runPending();
  EXPECT_TRUE(t->current());
}

TEST_F(A11yTrust, AHungBusNeitherBlocksTheCallerNorTakesTheTrustAway) {
  auto t = trust(true);
  launcher.setSilent(true);
  for (int check = 0; check < 3; ++check) {
    clock.advance(5.0);
    const int before = launcher.calls();
    EXPECT_TRUE(t->current()) << "the last answer, at once";
    EXPECT_EQ(launcher.calls(), before) << "the caller's thread asked the bus";
    loop.runPending();  // the question goes unanswered until its timeout
    EXPECT_TRUE(launcher.waitForCalls(before + 1));
    EXPECT_TRUE(t->current()) << "no answer is not a revocation";
  }
}

TEST_F(A11yTrust, ABusThatIsGoneRevokesAndOneThatAnswersGrants) {
  auto t = trust(true);
  launcher.stop();
  clock.advance(5.0);
  EXPECT_TRUE(t->current());
  loop.runPending();
  EXPECT_FALSE(t->current());

  ASSERT_TRUE(launcher.start());
  clock.advance(4.9);
  EXPECT_FALSE(t->current());
  loop.runPending();
  EXPECT_EQ(launcher.calls(), 0) << "an answer stands for 5 s";
  clock.advance(0.1);
  EXPECT_FALSE(t->current());
  loop.runPending();
  EXPECT_EQ(launcher.calls(), 1);
  EXPECT_TRUE(t->current());
}

TEST_F(A11yTrust, OneQuestionAtATime) {
  auto t = trust(false);
  launcher.setSilent(true);
  clock.advance(5.0);
  t->current();
  clock.advance(5.0);
  t->current();  // the first is still waiting for its answer
  loop.runPending();
  EXPECT_TRUE(launcher.waitForCalls(1));
  EXPECT_FALSE(t->current()) << "the silence kept the last answer";  // and asks again
  loop.runPending();
  EXPECT_TRUE(launcher.waitForCalls(2));
  EXPECT_EQ(launcher.calls(), 2) << "one question for each ask that ended";
}

TEST_F(A11yTrust, TheServiceIsTrustedOnlyWhileItsBusCanBeReadAndFindsTheBusThatComesBack) {
  PrivateBus first;
  ASSERT_FALSE(first.address().empty()) << "no bus daemon";
  launcher.setAddress(first.address());
  auto service = makeAtspiAccessibility(AtspiOptions{.busTimeoutMs = 1000, .clock = &clock});
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(service->isProcessTrusted());

  // Gone: the switch still says on, but nothing can be read.
  first.stop();
  const AXCopyResult read = service->copyAttributeValue(service->application(getpid()), "AXTitle");
  EXPECT_EQ(read.error, AXError::cannotComplete);
  EXPECT_FALSE(service->isProcessTrusted()) << "trusted while its bus is gone";

  // Back at another address: found again within a second.
  PrivateBus second;
  launcher.setAddress(second.address());
  service->copyAttributeValue(service->application(getpid()), "AXTitle");
  EXPECT_FALSE(service->isProcessTrusted()) << "looked for again at once";
  clock.advance(1.0);
  const AXCopyResult again = service->copyAttributeValue(service->application(getpid()), "AXTitle");
  EXPECT_NE(again.error, AXError::cannotComplete) << "the bus that came back was not used";
  EXPECT_TRUE(service->isProcessTrusted());
}

using AtspiStartup = A11yTrust;

TEST_F(AtspiStartup, AHungBusHoldsNeitherTheMainThreadNorLetsTheTrustBeAskedBeforeTheChoice) {
  launcher.setSilent(true);
  std::optional<std::shared_ptr<Accessibility>> chosen;
  std::vector<std::string> order;
  AtspiStart start(loop, AtspiOptions{.busTimeoutMs = 1000}, [&](std::shared_ptr<Accessibility> service) {
    chosen = std::move(service);
    order.emplace_back("chosen");
  });
  // Back while the bus still holds the question: the caller did not wait.
  ASSERT_TRUE(launcher.waitForCalls(1));
  loop.runPending();
  EXPECT_FALSE(chosen.has_value()) << "the start waited for the bus";
  start.whenChosen([&] { order.emplace_back("trust asked"); });
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(start.chosen());

  ASSERT_TRUE(loop.runUntil([&] { return chosen.has_value(); }));
  EXPECT_EQ(*chosen, nullptr) << "a bus that never answered gives no service";
  EXPECT_EQ(order, (std::vector<std::string>{"chosen", "trust asked"}));
  start.whenChosen([&] { order.emplace_back("at once"); });
  EXPECT_EQ(order.back(), "at once");
}

TEST_F(AtspiStartup, AStartDroppedBeforeTheAnswerHandsNothingBack) {
  launcher.setSilent(true);
  bool called = false;
  {
    AtspiStart start(loop, AtspiOptions{.busTimeoutMs = 200}, [&](std::shared_ptr<Accessibility>) { called = true; });
    ASSERT_TRUE(launcher.waitForCalls(1));
  }
  loop.runUntil([] { return false; }, std::chrono::milliseconds(600));
  EXPECT_FALSE(called);
  EXPECT_EQ(loop.pendingCount(), 0U);
}

}  // namespace
}  // namespace quorbel::platform
