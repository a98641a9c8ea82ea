#pragma once

#include <mutex>

#include "platform/network/path_monitor.h"

namespace quorbel::platform {

// A path the test sets by hand. Reports on the caller of `start` and `set`.
class SimPathMonitor final : public PathMonitor {
 public:
  explicit SimPathMonitor(bool satisfied = true) : path_{satisfied} {}

  void start(Handler handler, const std::string& queueName) override;
  void cancel() override;
  // Reports the new path when it differs from the last one.
  void set(bool satisfied);

  bool started() const;
  int startCount() const;

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  NetworkPath path_;
  int starts_ = 0;
};

}  // namespace quorbel::platform
