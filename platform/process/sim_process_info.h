#pragma once

#include <map>

#include <nlohmann/json.hpp>

#include "platform/process/process_info.h"

namespace quorbel::platform {

// Process facts of a simulated world, whose pids are not real processes.
// A pid the world does not name is a gone process.
class SimProcessInfo final : public ProcessInfo {
 public:
  struct Facts {
    std::string executable;  // empty with `error` set: the path cannot be read
    int error = 0;
    std::optional<std::int32_t> parent;
    std::optional<std::int32_t> responsible;
  };

  SimProcessInfo() = default;
  explicit SimProcessInfo(std::map<std::int32_t, Facts> facts) : facts_(std::move(facts)) {}

  // The world file's "processFacts": [{"pid", "executable", "errno", "parent",
  // "responsible"}]; a malformed entry throws std::runtime_error naming it.
  static SimProcessInfo fromWorld(const nlohmann::json& section);

  ExecutablePath executablePath(std::int32_t pid) const override;
  std::optional<std::int32_t> parentPid(std::int32_t pid) const override;
  std::optional<std::int32_t> responsiblePid(std::int32_t pid) const override;

 private:
  std::map<std::int32_t, Facts> facts_;
};

}  // namespace quorbel::platform
