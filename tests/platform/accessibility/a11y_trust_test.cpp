// The accessibility trust, and the choice of the service at start, against a
// launcher on a private session bus that answers, hangs and goes away. Runs
// under dbus-run-session.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accessibility/atspi/a11y_bus.h"
#include "platform/accessibility/atspi/a11y_trust.h"
#include "platform/accessibility/atspi/atspi_accessibility.h"
#include "platform/accessibility/atspi/atspi_start.h"
#include "platform/runloop/manual_loop.h"
#include "tests/platform/accessibility/private_bus.h"
#include "tests/support/fake_a11y_bus.h"

namespace quorbel::platform {
namespace {

// Waits, by one deadline, for what another thread does: a word on the bus
// comes in milliseconds, well before the 5 s an answer once stood for.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class A11yTrust : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(launcher.start()); }

  // The trust as the backend keeps it, listening; the changes it tells are
  // kept.
  std::unique_ptr<A11yBusTrust> trust(bool trusted, A11yBusTrust::Options options = {}) {
    auto made = std::make_unique<A11yBusTrust>(trusted, options);
    made->listen([this](bool on) {
      std::lock_guard lock(toldMutex);
      told.push_back(on);
    });
    return made;
  }
  // The service on the bus at the address, its browsers' watch on the
  // test's queue.
  std::shared_ptr<Accessibility> watchingService(const std::string& address) {
    launcher.setAddress(address);
    return makeAtspiAccessibility(AtspiOptions{.watchForBrowsers = [](std::int32_t) { return false; },
                                               .busTimeoutMs = 1000,
                                               .clock = &clock,
                                               .watchQueue = queue});
  }
  // The session's bus goes with its launcher; the service is then trusted
  // no more, and its watch rests until the switch is heard again.
  void loseTheBus(PrivateBus& bus, Accessibility& service) {
    launcher.stop();
    bus.stop();
    ASSERT_TRUE(eventually([&] { return !service.isProcessTrusted(); })) << "the launcher went unheard";
    ASSERT_TRUE(eventually([&] { return loop.runPending() > 0; })) << "the watch did not rest";
  }
  std::vector<bool> toldSoFar() {
    std::lock_guard lock(toldMutex);
    return told;
  }

  test::FakeA11yBus launcher;
  ManualClock clock;
  ManualLoop loop{clock};
  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>(loop);
  std::mutex toldMutex;
  std::vector<bool> told;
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

// The launcher says when the switch turns: the trust hears it, and asks
// only once, when it starts listening.
TEST_F(A11yTrust, TheSwitchTurnedOffRevokesAndTurnedOnGrantsAsTheLauncherSaysIt) {
  auto t = trust(true);
  ASSERT_TRUE(launcher.waitForCalls(1));
  launcher.setSwitch(false);
  EXPECT_TRUE(eventually([&] { return !t->current(); })) << "a bus that answers is not enough";
  launcher.setSwitch(true);
  EXPECT_TRUE(eventually([&] { return t->current(); }));
  for (int look = 0; look < 1000; ++look) t->current();
  EXPECT_EQ(launcher.calls(), 1) << "the switch was asked for, not heard";
  EXPECT_EQ(toldSoFar(), (std::vector<bool>{false, true}));
}

TEST_F(A11yTrust, AHungBusNeitherBlocksTheCallerNorTakesTheTrustAway) {
  launcher.setSilent(true);
  auto t = trust(true);
  ASSERT_TRUE(launcher.waitForCalls(1));
  EXPECT_TRUE(t->current()) << "the last answer, at once";
  // Its question runs out unanswered; the turn said after it is heard.
  launcher.setSwitch(false);
  EXPECT_TRUE(eventually([&] { return !t->current(); }));
  EXPECT_EQ(toldSoFar(), std::vector<bool>{false}) << "no answer is not a revocation";
  EXPECT_EQ(launcher.calls(), 1);
}

TEST_F(A11yTrust, ABusThatIsGoneRevokesAndOneThatComesIsAsked) {
  auto t = trust(true);
  ASSERT_TRUE(launcher.waitForCalls(1));
  launcher.stop();
  EXPECT_TRUE(eventually([&] { return !t->current(); }));
  ASSERT_TRUE(launcher.start());
  EXPECT_TRUE(eventually([&] { return t->current(); }));
  EXPECT_EQ(launcher.calls(), 2) << "asked once at the start and once when it came";
}

// A launcher restarted under a loaded session may be too busy to answer
// its first question, and one that keeps the switch in the user's settings
// comes back with it on without ever saying it turned: it is asked again
// until it answers, and the trust its predecessor took away comes back.
TEST_F(A11yTrust, ALauncherComeAnewThatSaysNothingIsAskedAgainUntilItAnswers) {
  // Pauses of a millisecond: nothing here waits one out.
  auto t = trust(true, {.timeoutMs = 50, .retryPauseMs = 1, .maxRetryPauseMs = 4});
  ASSERT_TRUE(launcher.waitForCalls(1));
  launcher.stop();
  ASSERT_TRUE(eventually([&] { return !t->current(); })) << "the launcher went unheard";

  launcher.setSilent(true);
  ASSERT_TRUE(launcher.start());
  ASSERT_TRUE(launcher.waitForCalls(4)) << "a silent launcher that came was not asked again; calls: "
                                        << launcher.calls();
  EXPECT_FALSE(t->current()) << "trusted on no word of the launcher's";

  launcher.setSilent(false);
  EXPECT_TRUE(eventually([&] { return t->current(); })) << "the launcher's answer never came back as trust";
  // Once it said, it is heard, not asked: a turn off and on again is
  // followed with no question.
  const int answered = launcher.calls();
  launcher.setSwitch(false);
  ASSERT_TRUE(eventually([&] { return !t->current(); }));
  launcher.setSwitch(true);
  ASSERT_TRUE(eventually([&] { return t->current(); }));
  EXPECT_EQ(launcher.calls(), answered) << "asked on after it answered";
  EXPECT_EQ(toldSoFar(), (std::vector<bool>{false, true, false, true}));
}

// The service follows the switch as the launcher says it, at once: the
// browsers' watch rests while it is off and looks again once it is on.
TEST_F(A11yTrust, TheServiceFollowsTheSwitchAndItsWatchRestsWhileItIsOff) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "no bus daemon";
  auto service = watchingService(bus.address());
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->isProcessTrusted());
  loop.runPending();
  EXPECT_GT(loop.pendingCount(), 0u) << "the switch is on, and nothing looks for browsers";

  launcher.setSwitch(false);
  ASSERT_TRUE(eventually([&] { return !service->isProcessTrusted(); })) << "the switch turned unheard";
  // The trust turns on the bus's thread first; the word that rests the
  // watch reaches its queue after it.
  ASSERT_TRUE(eventually([&] { return loop.runPending() > 0; })) << "the watch was never told to rest";
  EXPECT_EQ(loop.pendingCount(), 0u) << "the watch looks while no browser can join";
  loop.advance(60.0);
  EXPECT_EQ(loop.pendingCount(), 0u);

  launcher.setSwitch(true);
  ASSERT_TRUE(eventually([&] { return service->isProcessTrusted(); }));
  ASSERT_TRUE(eventually([&] { return loop.runPending() > 0; }));
  EXPECT_GT(loop.pendingCount(), 0u) << "the watch did not come back";
  loop.advance(3.0);
  EXPECT_GT(loop.pendingCount(), 0u) << "it no longer looks from then on";
}

// A launcher restarted under the running service hands out a bus at a new
// address, the switch as it was: the watch's first look once the switch is
// heard again joins that bus, with no pause waited out, so that the trust
// asked meanwhile (and the browsers started meanwhile) are not lost.
TEST_F(A11yTrust, ALauncherStartedAnewHasItsBusJoinedAsSoonAsItsSwitchIsHeard) {
  PrivateBus first;
  ASSERT_FALSE(first.address().empty()) << "no bus daemon";
  auto service = watchingService(first.address());
  ASSERT_NE(service, nullptr);
  loop.runPending();
  ASSERT_TRUE(service->isProcessTrusted());

  ASSERT_NO_FATAL_FAILURE(loseTheBus(first, *service));

  PrivateBus second;
  ASSERT_FALSE(second.address().empty()) << "no bus daemon";
  launcher.setAddress(second.address());
  ASSERT_TRUE(launcher.start());
  // The clock stands still: nothing is owed to a pause.
  ASSERT_TRUE(eventually([&] { return loop.runPending() > 0; })) << "the watch did not come back";
  EXPECT_TRUE(service->isProcessTrusted()) << "the new bus was not joined on the first look";
}

// The bus a launcher started anew hands out may not be joined on the look
// the switch heard again makes (its daemon busy or swapping): the watch
// looks again a second later, not a sweep interval later, and the service
// reads again from then on.
TEST_F(A11yTrust, ABusThatCouldNotBeJoinedOnTheFirstLookIsJoinedOnOneSoonAfter) {
  PrivateBus first;
  ASSERT_FALSE(first.address().empty()) << "no bus daemon";
  auto service = watchingService(first.address());
  ASSERT_NE(service, nullptr);
  // A look's time, which the frozen bus takes whole: one a loaded machine
  // meets for the bus that answers.
  ASSERT_EQ(service->setMessagingTimeout(service->systemWide(), 2.0), AXError::success);
  loop.runPending();
  ASSERT_NO_FATAL_FAILURE(loseTheBus(first, *service));

  PrivateBus second;
  ASSERT_FALSE(second.address().empty()) << "no bus daemon";
  second.freeze();
  launcher.setAddress(second.address());
  ASSERT_TRUE(launcher.start());
  ASSERT_TRUE(eventually([&] { return loop.runPending() > 0; })) << "the watch did not come back";
  ASSERT_FALSE(service->isProcessTrusted()) << "a bus that answers nothing was joined";

  second.thaw();
  loop.advance(1.0);
  EXPECT_TRUE(service->isProcessTrusted()) << "not looked for again within a second";
}

TEST_F(A11yTrust, TheServiceIsTrustedOnlyWhileItsBusCanBeReadAndFindsTheBusThatComesBack) {
  PrivateBus first;
  ASSERT_FALSE(first.address().empty()) << "no bus daemon";
  launcher.setAddress(first.address());
  auto service = makeAtspiAccessibility(AtspiOptions{.busTimeoutMs = 1000, .clock = &clock});
  ASSERT_NE(service, nullptr);
  // The bus is looked for and joined within a read's time: one a loaded
  // machine meets. What is checked is which bus, and when it is looked for.
  ASSERT_EQ(service->setMessagingTimeout(service->systemWide(), 5.0), AXError::success);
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

// No accessibility bus when the application starts: the session brings it
// up later. It is found when its launcher takes its name (the pause before
// a look on its own is far longer than the test), or, where the launcher
// was there but silent, at a later look.
struct LateBus {
  const char* name;
  bool silentLauncher;  // there, but answering nothing at first
  double searchPause;
};

void PrintTo(const LateBus& late, std::ostream* out) { *out << late.name; }

class AtspiLateBus : public A11yTrust, public ::testing::WithParamInterface<LateBus> {};

TEST_P(AtspiLateBus, IsFoundWhenItComes) {
  const LateBus& late = GetParam();
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "no bus daemon";
  if (late.silentLauncher) {
    launcher.setSilent(true);
  } else {
    launcher.stop();
  }
  std::vector<std::shared_ptr<Accessibility>> handed;
  // The bus found is joined within the same time: a second, which a loaded
  // machine's connect takes most of now and then (300 ms once were not).
  AtspiStart start(loop, AtspiOptions{.busTimeoutMs = 1000, .busSearchPause = late.searchPause},
                   [&](std::shared_ptr<Accessibility> service) { handed.push_back(std::move(service)); });
  ASSERT_TRUE(loop.runUntil([&] { return !handed.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(handed.front(), nullptr);
  EXPECT_TRUE(start.chosen());
  EXPECT_FALSE(start.found());

  launcher.setAddress(bus.address());
  if (late.silentLauncher) {
    launcher.setSilent(false);
  } else {
    ASSERT_TRUE(launcher.start());
  }
  ASSERT_TRUE(loop.runUntil([&] { return handed.size() == 2; }, std::chrono::seconds(10)))
      << "the bus that came was not found";
  ASSERT_NE(handed.back(), nullptr);
  EXPECT_TRUE(start.found());
  EXPECT_TRUE(handed.back()->isProcessTrusted()) << "found, but its bus not joined";
}

INSTANTIATE_TEST_SUITE_P(, AtspiLateBus,
                         ::testing::Values(LateBus{"LauncherStartsLater", false, 600.0},
                                           LateBus{"LauncherSilentAtFirst", true, 0.2}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quorbel::platform
