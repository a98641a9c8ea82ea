#include "platform/network/sim_path_monitor.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorbel::platform {
namespace {

TEST(SimPathMonitor, ReportsTheFirstPathThenEachChangeOnly) {
  SimPathMonitor monitor(true);
  std::vector<bool> seen;
  monitor.set(false);  // before the start: only remembered
  monitor.start([&](const NetworkPath& p) { seen.push_back(p.satisfied); }, "q");
  monitor.start([&](const NetworkPath&) { seen.push_back(true); }, "q");  // once only
  monitor.set(false);
  monitor.set(true);
  monitor.set(true);
  monitor.cancel();
  monitor.set(false);
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  EXPECT_EQ(monitor.startCount(), 2);
}

}  // namespace
}  // namespace quorbel::platform
