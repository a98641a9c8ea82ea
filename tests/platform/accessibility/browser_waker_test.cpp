// Waking browser instances on the accessibility bus, at the seam: the bus's
// answers scripted, time virtual.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accessibility/atspi/browser_waker.h"
#include "platform/runloop/clock.h"

namespace quorbel::platform {
namespace {

// One instance's answers, in order; no answer once they run out.
class ScriptedInstance final : public BrowserWaker::Questions {
 public:
  explicit ScriptedInstance(std::deque<std::optional<std::string>> answers) : answers_(std::move(answers)) {}

  std::optional<std::string> toolkit() override {
    ++asked;
    if (answers_.empty()) return std::nullopt;
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  void wake() override { ++woken; }

  int asked = 0;
  int woken = 0;

 private:
  std::deque<std::optional<std::string>> answers_;
};

TEST(BrowserWaker, AnInstanceWhoseFirstQuestionTimedOutIsWokenOnALaterSight) {
  ManualClock clock;
  BrowserWaker waker(clock);
  ScriptedInstance browser({std::nullopt, "Chromium"});

  EXPECT_FALSE(waker.offer(":1.7", browser));
  EXPECT_EQ(browser.woken, 0);
  EXPECT_FALSE(waker.offer(":1.7", browser)) << "asked again at once";
  EXPECT_EQ(browser.asked, 1);

  clock.advance(1.0);
  EXPECT_TRUE(waker.due(":1.7"));
  EXPECT_TRUE(waker.offer(":1.7", browser));
  EXPECT_EQ(browser.woken, 1);
  EXPECT_EQ(waker.wakes(), 1U);

  clock.advance(3600);
  EXPECT_FALSE(waker.offer(":1.7", browser)) << "woken twice";
  EXPECT_EQ(browser.asked, 2);
}

TEST(BrowserWaker, ASilentInstanceIsAskedAgainAfterADoublingPauseOfAtMostAMinute) {
  ManualClock clock;
  BrowserWaker waker(clock);
  ScriptedInstance stopped({});
  std::vector<double> pauses;
  double last = clock.uptime();
  while (pauses.size() < 9) {
    if (waker.due(":1.9")) {
      waker.offer(":1.9", stopped);
      if (stopped.asked > 1) pauses.push_back(clock.uptime() - last);
      last = clock.uptime();
    }
    clock.advance(0.5);
  }
  EXPECT_EQ(pauses, (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(stopped.woken, 0);
}

TEST(BrowserWaker, OnlyChromiumFamilyToolkitsAreWokenAndEveryAnswerSettlesTheInstance) {
  struct Case {
    std::string toolkit;
    bool woken;
  };
  for (const Case& c : std::vector<Case>{{"Chromium", true}, {"chromium", true}, {"CHROMIUM", true},
                                         {"gtk", false}, {"Qt", false}, {"", false}, {"Chromium2", false}}) {
    ManualClock clock;
    BrowserWaker waker(clock);
    ScriptedInstance app({c.toolkit, "Chromium"});
    EXPECT_EQ(waker.offer(":1.3", app), c.woken) << c.toolkit;
    clock.advance(3600);
    EXPECT_FALSE(waker.due(":1.3")) << c.toolkit;
    EXPECT_FALSE(waker.offer(":1.3", app)) << c.toolkit;
    EXPECT_EQ(app.asked, 1) << c.toolkit;
    EXPECT_EQ(app.woken, c.woken ? 1 : 0) << c.toolkit;
  }
}

TEST(BrowserWaker, EachInstanceIsItsOwn) {
  ManualClock clock;
  BrowserWaker waker(clock);
  ScriptedInstance first({"Chromium"});
  ScriptedInstance silent({});
  ScriptedInstance restarted({"Chromium"});
  EXPECT_TRUE(waker.offer(":1.4", first));
  EXPECT_FALSE(waker.offer(":1.5", silent));
  // The same browser started anew joins under another name.
  EXPECT_TRUE(waker.offer(":1.6", restarted));
  EXPECT_EQ(waker.wakes(), 2U);
  EXPECT_FALSE(waker.due(":1.5")) << "one instance's silence is not another's";
}

}  // namespace
}  // namespace quorbel::platform
