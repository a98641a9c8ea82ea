#include "platform/runloop/thread_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace quorbel::platform {
namespace {

TEST(ThreadQueueTest, PostedTasksRunInOrderOnTheQueueThread) {
  ThreadQueue queue("order");
  std::vector<int> seen;
  std::thread::id where;
  for (int i = 0; i < 100; ++i) queue.post([&seen, i] { seen.push_back(i); });
  queue.sync([&] { where = std::this_thread::get_id(); });
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(ThreadQueueTest, SyncFromManyThreadsSerialisesTheWork) {
  ThreadQueue queue("sync");
  int counter = 0;  // touched only on the queue: no lock needed
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) queue.sync([&] { ++counter; });
    });
  }
  for (auto& c : callers) c.join();
  int seen = 0;
  queue.sync([&] { seen = counter; });
  EXPECT_EQ(seen, 1600);
}

TEST(ThreadQueueTest, SyncFromItsOwnThreadRunsInPlace) {
  ThreadQueue queue("reentrant");
  bool inner = false;
  queue.sync([&] { queue.sync([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

TEST(ThreadQueueTest, ZeroDelayRunsAfterEarlierPosts) {
  ThreadQueue queue("after");
  std::vector<int> seen;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  queue.post([opened] { opened.wait(); });  // keeps the queue busy while we schedule
  queue.post([&] { seen.push_back(1); });
  queue.after(0, [&] { seen.push_back(2); });
  gate.set_value();
  queue.sync([] {});
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(ThreadQueueTest, CancelledWorkDoesNotRun) {
  ThreadQueue queue("cancel");
  std::atomic<bool> ran{false};
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  queue.post([opened] { opened.wait(); });
  auto handle = queue.after(0, [&] { ran = true; });
  handle.cancel();
  gate.set_value();
  queue.sync([] {});
  EXPECT_FALSE(ran);
}

TEST(ThreadQueueTest, DestructionRunsDueWorkAndDropsFutureTimers) {
  std::atomic<int> immediate{0};
  std::atomic<bool> delayed{false};
  std::atomic<int> repeats{0};
  std::promise<void> gate;
  {
    ThreadQueue queue("teardown");
    auto opened = gate.get_future().share();
    queue.post([opened] { opened.wait(); });
    for (int i = 0; i < 10; ++i) queue.post([&] { ++immediate; });
    queue.after(3600, [&] { delayed = true; });
    queue.repeating(3600, [&] { ++repeats; });
    gate.set_value();
  }  // returns at once: the hour-long timers are dropped, not waited for
  EXPECT_EQ(immediate, 10);
  EXPECT_FALSE(delayed);
  EXPECT_EQ(repeats, 0);
}

}  // namespace
}  // namespace quorbel::platform
