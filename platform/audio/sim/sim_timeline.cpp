#include "platform/audio/sim/sim_timeline.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/audio/sim/sim_audio_world.h"

namespace quorbel::platform {

std::vector<SimTimelineStep> parseSimTimeline(const nlohmann::json& world) {
  std::vector<SimTimelineStep> steps;
  if (!world.is_object() || !world.contains("timeline")) return steps;
  const auto& timeline = world.at("timeline");
  if (!timeline.is_array()) throw std::runtime_error("sim world: timeline is not a list");
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    const auto& entry = timeline[i];
    const std::string where = "sim world: timeline step " + std::to_string(i + 1);
    if (!entry.is_object() || !entry.contains("at") || !entry.at("at").is_number() ||
        !entry.contains("pid") || !entry.at("pid").is_number_integer()) {
      throw std::runtime_error(where + " needs a number \"at\" and an integer \"pid\"");
    }
    SimTimelineStep step;
    step.at = entry.at("at").get<double>();
    if (!std::isfinite(step.at) || step.at < 0) throw std::runtime_error(where + ": bad time");
    step.pid = entry.at("pid").get<std::int32_t>();
    for (const char* key : {"runningInput", "runningOutput"}) {
      if (!entry.contains(key)) continue;
      if (!entry.at(key).is_boolean()) throw std::runtime_error(where + ": " + key + " is not true or false");
      (std::string(key) == "runningInput" ? step.runningInput : step.runningOutput) =
          entry.at(key).get<bool>();
    }
    steps.push_back(step);
  }
  std::stable_sort(steps.begin(), steps.end(),
                   [](const SimTimelineStep& a, const SimTimelineStep& b) { return a.at < b.at; });
  return steps;
}

std::vector<TimerHandle> playSimTimeline(SimAudioWorld& world,
                                         const std::vector<SimTimelineStep>& steps,
                                         Scheduler& scheduler) {
  std::vector<TimerHandle> handles;
  for (const SimTimelineStep& step : steps) {
    handles.push_back(scheduler.after(step.at, [&world, step] {
      world.updateProcess(step.pid, [&step](SimProcessSpec& spec) {
        if (step.runningInput) spec.runningInput = *step.runningInput;
        if (step.runningOutput) spec.runningOutput = *step.runningOutput;
      });
    }));
  }
  return handles;
}

}  // namespace quorbel::platform
