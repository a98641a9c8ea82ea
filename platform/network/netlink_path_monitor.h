#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/network/path_monitor.h"

namespace quorbel::platform {

// The path as the kernel's routing tables give it, read over rtnetlink:
// satisfied when a unicast default route (IPv4 or IPv6) leaves through a
// device that is not the loopback, is up, has carrier and is not marked
// linkdown. Link and route events (and a lost event, ENOBUFS) make it read
// the tables again. Needs no daemon, bus or session.
class NetlinkPathMonitor final : public PathMonitor {
 public:
  NetlinkPathMonitor() = default;
  ~NetlinkPathMonitor() override;

  void start(Handler handler, const std::string& queueName) override;
  void cancel() override;

  // One fresh reading of the tables; nothing when they cannot be read.
  static std::optional<NetworkPath> current();

 private:
  void run(Handler handler, int events, int wake);

  std::mutex mutex_;
  bool started_ = false;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace quorbel::platform
