#pragma once

#include <nlohmann/json.hpp>

#include "platform/workspace/running_applications.h"

namespace quorbel::platform {

// The running applications of a simulated world; its pids are not real.
class SimRunningApplications final : public RunningApplications {
 public:
  SimRunningApplications() = default;
  explicit SimRunningApplications(std::vector<RunningApplication> applications)
      : applications_(std::move(applications)) {}

  // The world file's "applications": [{"pid", "bundleID", "name", "regular"
  // (true when absent), "version"}]; a malformed entry throws
  // std::runtime_error naming it.
  static SimRunningApplications fromWorld(const nlohmann::json& section);

  std::vector<RunningApplication> list() const override { return applications_; }
  std::optional<RunningApplication> application(std::int32_t pid) const override;

 private:
  std::vector<RunningApplication> applications_;
};

}  // namespace quorbel::platform
