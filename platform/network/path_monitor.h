#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorbel::platform {

// Whether the machine has a usable way out to the network.
struct NetworkPath {
  bool satisfied = false;
  bool operator==(const NetworkPath&) const = default;
};

// Watches the network path and reports it: once when started, then at every
// change. Reports arrive on the monitor's own thread (or, for the sim, on the
// thread that changes it), one at a time.
class PathMonitor {
 public:
  using Handler = std::function<void(const NetworkPath&)>;

  virtual ~PathMonitor() = default;
  // Starts watching; later calls do nothing. `queueName` names the thread
  // reports arrive on.
  virtual void start(Handler handler, const std::string& queueName) = 0;
  // Stops reporting; idempotent. The destructor cancels too.
  virtual void cancel() = 0;
};

// The system's monitor: rtnetlink on Linux.
std::unique_ptr<PathMonitor> makeSystemPathMonitor();

}  // namespace quorbel::platform
