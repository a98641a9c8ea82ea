// Runs inside its own network namespace (see CMakeLists.txt): builds a veth
// pair and a default route with iproute2 and watches the monitor follow.
#include "platform/network/netlink_path_monitor.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

namespace quorbel::platform {
namespace {

bool onlyLoopback() {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return false;
  bool only = true;
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) only = only && std::string(n->if_name) == "lo";
  if_freenameindex(names);
  return only;
}

void ip(const std::string& args) {
  const std::string command = "ip " + args;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Reports as they arrive from the monitor's thread.
struct Reports {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<bool> paths;

  void add(bool satisfied) {
    std::lock_guard lock(mutex);
    paths.push_back(satisfied);
    arrived.notify_all();
  }
  // The next report, waiting for it as long as the kernel may take.
  std::optional<bool> next() {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !paths.empty(); })) {
      return std::nullopt;
    }
    const bool p = paths.front();
    paths.pop_front();
    return p;
  }
};

TEST(NetlinkPathMonitor, FollowsTheDefaultRouteAndItsCarrier) {
  // A fresh namespace holds the loopback and nothing else; anything more
  // means this is a real machine's network, which the test must not touch.
  if (!onlyLoopback()) GTEST_SKIP() << "not in a private network namespace";
  ip("link set lo up");
  ip("route add default dev lo");  // out through the loopback: no way out
  ASSERT_TRUE(NetlinkPathMonitor::current());
  EXPECT_FALSE(NetlinkPathMonitor::current()->satisfied);
  ip("route del default dev lo");

  Reports reports;
  NetlinkPathMonitor monitor;
  monitor.start([&](const NetworkPath& p) { reports.add(p.satisfied); }, "com.quorbel.upload.net");
  EXPECT_EQ(reports.next(), false);

  ip("link add v0 type veth peer name v1");
  ip("addr add 10.9.0.1/24 dev v0");
  ip("link set v0 up");
  ip("link set v1 up");
  ip("route add default via 10.9.0.2 dev v0");
  EXPECT_EQ(reports.next(), true);

  ip("link set v1 down");  // the peer goes: no carrier, the route is linkdown
  EXPECT_EQ(reports.next(), false);
  EXPECT_FALSE(NetlinkPathMonitor::current()->satisfied);

  ip("link set v1 up");
  EXPECT_EQ(reports.next(), true);

  monitor.cancel();
  monitor.cancel();
}

}  // namespace
}  // namespace quorbel::platform
