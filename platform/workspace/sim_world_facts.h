#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

namespace quorbel::platform {

class ManualClock;
class SimAccessibility;

// With a simulated world the world file's desktop facts replace the real
// ones: its "applications" become the running applications, its
// "processFacts" the process facts, and its "accessibility" section (element
// trees from data/accessibility/, relative to `base`) the accessibility
// service. Missing sections give empty simulated facts, as the world's pids
// are not real processes. Throws std::runtime_error naming a malformed part;
// nothing is installed then.
std::shared_ptr<SimAccessibility> installSimWorldFacts(const nlohmann::json& world,
                                                       const std::filesystem::path& base,
                                                       ManualClock* clock = nullptr);

}  // namespace quorbel::platform
