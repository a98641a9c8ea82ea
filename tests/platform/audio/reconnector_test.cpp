// Tries to reach a daemon that went away, in virtual time.
#include <gtest/gtest.h>

#include <vector>

#include "platform/audio/pipewire/reconnector.h"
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
