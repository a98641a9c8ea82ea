#include "platform/runloop/manual_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorbel::platform {
namespace {

class ManualLoopTest : public ::testing::Test {
 protected:
  ManualClock clock{100.0};
  ManualLoop loop{clock};
  std::vector<std::string> ran;

  Task record(std::string name) {
    return [this, name] { ran.push_back(name + "@" + std::to_string(clock.uptime())); };
  }
};

TEST_F(ManualLoopTest, NothingRunsUntilTimeIsAdvanced) {
  loop.post(record("a"));
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(loop.pendingCount(), 1u);
  EXPECT_EQ(loop.runPending(), 1u);
  EXPECT_EQ(ran.size(), 1u);
}

TEST_F(ManualLoopTest, EqualDueTimesRunInSchedulingOrder) {
  loop.after(1.0, record("first"));
  loop.after(0.5, record("early"));
  loop.after(1.0, record("second"));
  loop.post(record("now"));
  loop.after(1.0, record("third"));
  loop.advance(2.0);
  EXPECT_EQ(ran, (std::vector<std::string>{"now@100.000000", "early@100.500000",
                                           "first@101.000000", "second@101.000000",
                                           "third@101.000000"}));
  EXPECT_DOUBLE_EQ(clock.uptime(), 102.0);
}

TEST_F(ManualLoopTest, TimersScheduledByTimersRunWithinTheSameAdvance) {
  loop.after(1.0, [this] {
    ran.push_back("outer");
    loop.after(1.0, [this] {
      ran.push_back("inner@" + std::to_string(clock.uptime()));
      loop.post([this] { ran.push_back("posted@" + std::to_string(clock.uptime())); });
    });
  });
  loop.advance(2.0);
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner@102.000000", "posted@102.000000"}));
}

TEST_F(ManualLoopTest, WorkDueAfterTheTargetWaits) {
  loop.after(3.0, record("late"));
  loop.advance(2.999);
  EXPECT_TRUE(ran.empty());
  loop.advance(0.001);
  EXPECT_EQ(ran.size(), 1u);
}

TEST_F(ManualLoopTest, CancelledWorkNeverRuns) {
  auto handle = loop.after(1.0, record("cancelled"));
  loop.after(1.0, record("kept"));
  handle.cancel();
  handle.cancel();  // idempotent
  EXPECT_TRUE(handle.isCancelled());
  EXPECT_EQ(loop.pendingCount(), 1u);
  loop.advance(5.0);
  EXPECT_EQ(ran, (std::vector<std::string>{"kept@101.000000"}));
}

TEST_F(ManualLoopTest, RepeatingTimerFiresAtEachIntervalUntilCancelled) {
  int count = 0;
  TimerHandle handle;
  handle = loop.repeating(0.7, [&] {
    ++count;
    if (count == 5) handle.cancel();  // a task may cancel its own timer
  });
  loop.advance(2.1);
  EXPECT_EQ(count, 3);
  loop.advance(10.0);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST_F(ManualLoopTest, RepeatingTimerKeepsItsCadenceWhenOtherWorkInterleaves) {
  std::vector<double> at;
  loop.repeating(1.0, [&] { at.push_back(clock.uptime()); });
  loop.after(1.5, [] {});
  loop.advance(3.0);
  EXPECT_EQ(at, (std::vector<double>{101.0, 102.0, 103.0}));
}

TEST_F(ManualLoopTest, RunUntilPicksUpPostsFromOtherThreads) {
  bool done = false;
  std::thread worker([&] { loop.post([&] { done = true; }); });
  EXPECT_TRUE(loop.runUntil([&] { return done; }));
  worker.join();
  EXPECT_DOUBLE_EQ(clock.uptime(), 100.0);  // real waiting does not move virtual time
}

TEST_F(ManualLoopTest, ManualQueueSharesVirtualTimeAndSyncRunsInPlace) {
  ManualQueue queue(loop);
  queue.after(0.03, record("drain"));
  bool synced = false;
  queue.sync([&] { synced = true; });
  EXPECT_TRUE(synced);
  EXPECT_TRUE(ran.empty());
  loop.advance(0.03);
  EXPECT_EQ(ran.size(), 1u);
}

TEST(ManualClockTest, AdvanceMovesBothClocksAndWallTimeCanStepBack) {
  ManualClock clock(5.0);
  const auto wall = clock.now();
  clock.advance(2.5);
  EXPECT_DOUBLE_EQ(clock.uptime(), 7.5);
  EXPECT_EQ(clock.now() - wall, std::chrono::milliseconds(2500));
  clock.setWallTime(wall - std::chrono::hours(1));
  EXPECT_DOUBLE_EQ(clock.uptime(), 7.5);
  EXPECT_LT(clock.now(), wall);
}

}  // namespace
}  // namespace quorbel::platform
