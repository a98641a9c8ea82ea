// Tries to reach a daemon that went away, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/audio/reconnector.h"
#include "platform/runloop/manual_loop.h"

namespace quorbel::platform {
namespace {

class ReconnectorTest : public ::testing::Test {
 protected:
  // Each try notes its time (seconds since the start) and answers from
  // `answers`, failing once they run out.
  Reconnector& make() {
    reconnector = std::make_unique<Reconnector>(queue, [this] {
      tries.push_back(clock.uptime() - start);
      if (onTry) onTry();
      const bool back = next < answers.size() && answers[next];
      ++next;
      return back;
    });
    return *reconnector;
  }

  ManualClock clock;
  ManualLoop loop{clock};
  ManualQueue queue{loop};
  double start = clock.uptime();
  std::vector<double> tries;
  std::vector<bool> answers;
  std::size_t next = 0;
  std::function<void()> onTry;
  std::unique_ptr<Reconnector> reconnector;
};

TEST_F(ReconnectorTest, TriesAfterGrowingPausesUntilTheDaemonAnswers) {
  answers = {false, false, false, false, false, false, true};
  Reconnector& r = make();
  r.lost();
  r.lost();  // told twice: still one series of tries
  loop.advance(60);
  EXPECT_EQ(tries, (std::vector<double>{0.5, 1.5, 3.5, 7.5, 12.5, 17.5, 22.5}));
  EXPECT_FALSE(r.trying());
  EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST_F(ReconnectorTest, ANewOutageStartsFromTheShortestPause) {
  answers = {false, false, true, true};
  Reconnector& r = make();
  r.lost();
  loop.advance(10);
  ASSERT_EQ(tries, (std::vector<double>{0.5, 1.5, 3.5}));
  start = clock.uptime();
  tries.clear();
  r.lost();
  loop.advance(10);
  EXPECT_EQ(tries, std::vector<double>{0.5});
}

TEST_F(ReconnectorTest, AConnectionLostWhileItWasMadeIsTriedAgain) {
  answers = {true, true};
  Reconnector& r = make();
  onTry = [&] {
    // The daemon goes away again while the first try connects.
    if (tries.size() == 1) r.lost();
  };
  r.lost();
  loop.advance(10);
  EXPECT_EQ(tries, (std::vector<double>{0.5, 1.0}));
  EXPECT_FALSE(r.trying());
}

// The server's socket appearing brings the next try forward to that moment,
// with quick tries after it while the server comes up; the growing pauses
// resume where they were when those fail too.
TEST_F(ReconnectorTest, TriesTheMomentTheServersSocketAppears) {
  struct Case {
    const char* label;
    std::vector<bool> answers;
    double appearsAt;      // negative: never
    bool duringTry;        // appears while the try at that time connects
    std::vector<double> tries;
    bool trying;           // still trying at the end
  };
  const Case cases[] = {
      {"back at once", {false, false, true}, 2.0, false, {0.5, 1.5, 2.0}, false},
      {"the socket is there before the server listens",
       {false, false, false, false, true}, 2.0, false, {0.5, 1.5, 2.0, 2.1, 2.2}, false},
      {"a server that appears and stays silent: the pauses resume",
       std::vector<bool>(12, false), 2.0, false,
       {0.5, 1.5, 2.0, 2.1, 2.2, 2.3, 2.4, 2.5, 4.5, 8.5, 13.5}, true},
      {"appeared while a try connected", {false, false, true}, 1.5, true, {0.5, 1.5, 1.6}, false},
      {"nothing appears", {false, false, false, true}, -1, false, {0.5, 1.5, 3.5, 7.5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reconnector.reset();
    tries.clear();
    next = 0;
    answers = c.answers;
    start = clock.uptime();
    Reconnector& r = make();
    onTry = [&] {
      if (c.duringTry && std::abs(tries.back() - c.appearsAt) < 1e-6) r.serverAppeared();
    };
    r.serverAppeared();  // not trying yet: nothing to bring forward
    EXPECT_EQ(loop.pendingCount(), 0u);
    r.lost();
    if (c.appearsAt >= 0 && !c.duringTry) {
      loop.advance(c.appearsAt);
      r.serverAppeared();
    }
    loop.advance(14 - std::max(0.0, clock.uptime() - start));
    ASSERT_EQ(tries.size(), c.tries.size());
    for (std::size_t i = 0; i < tries.size(); ++i) EXPECT_NEAR(tries[i], c.tries[i], 1e-6) << i;
    EXPECT_EQ(r.trying(), c.trying);
    onTry = nullptr;
    r.stop();
  }
}

TEST_F(ReconnectorTest, StoppedItNeverTriesAgain) {
  Reconnector& r = make();
  r.lost();
  loop.advance(2);
  ASSERT_EQ(tries.size(), 2u);
  r.stop();
  r.lost();
  loop.advance(60);
  EXPECT_EQ(tries.size(), 2u);
  EXPECT_FALSE(r.trying());
  reconnector.reset();  // a cancelled try left on the queue must not run
  loop.advance(60);
  EXPECT_EQ(tries.size(), 2u);
}

}  // namespace
}  // namespace quorbel::platform
