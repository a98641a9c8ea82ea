#include "platform/runloop/locked.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quorbel::platform {
namespace {

TEST(LockedTest, ConcurrentChangesAreNeverLost) {
  Locked<std::map<std::string, int>> counts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counts.with([](auto& m) { ++m["n"]; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counts.get().at("n"), 8000);
  EXPECT_EQ(counts.with([](const auto& m) { return m.size(); }), 1u);
}

}  // namespace
}  // namespace quorbel::platform
