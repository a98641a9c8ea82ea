#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runloop/scheduler.h"

namespace quorbel::platform {

class SimAudioWorld;

// A scripted change of one process of a simulated world at a time after the
// world starts: a call application taking the microphone, letting it go.
// Worlds describe theirs under "timeline":
//   [{"at": 3, "pid": 4242, "runningInput": true, "runningOutput": true}, ...]
struct SimTimelineStep {
  double at = 0;  // seconds after start
  std::int32_t pid = 0;
  std::optional<bool> runningInput;
  std::optional<bool> runningOutput;
};

// The world's steps in time order; none when it has no timeline. Throws
// std::runtime_error naming the step that is malformed.
std::vector<SimTimelineStep> parseSimTimeline(const nlohmann::json& world);

// Plays the steps on `scheduler`, from now. The handles cancel the steps
// not yet played.
std::vector<TimerHandle> playSimTimeline(SimAudioWorld& world,
                                         const std::vector<SimTimelineStep>& steps,
                                         Scheduler& scheduler);

}  // namespace quorbel::platform
