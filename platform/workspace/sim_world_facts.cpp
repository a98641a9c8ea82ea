#include "platform/workspace/sim_world_facts.h"

#include "platform/accessibility/sim/sim_accessibility.h"
#include "platform/process/sim_process_info.h"
#include "platform/process/process_info.h"
#include "platform/workspace/sim_running_applications.h"
#include "platform/accessibility/accessibility.h"

namespace quorbel::platform {

std::shared_ptr<SimAccessibility> installSimWorldFacts(const nlohmann::json& world,
                                                       const std::filesystem::path& base,
                                                       ManualClock* clock) {
  const nlohmann::json none = nlohmann::json::array();
  auto section = [&](const char* key) -> const nlohmann::json& {
    auto it = world.find(key);
    return it == world.end() ? none : *it;
  };
  auto apps = std::make_shared<SimRunningApplications>(
      SimRunningApplications::fromWorld(section("applications")));
  auto facts = std::make_shared<SimProcessInfo>(SimProcessInfo::fromWorld(section("processFacts")));
  auto ax = std::make_shared<SimAccessibility>(clock);
  if (auto it = world.find("accessibility"); it != world.end()) ax->loadWorld(*it, base);
  RunningApplications::install(apps);
  ProcessInfo::install(facts);
  Accessibility::install(ax);
  return ax;
}

}  // namespace quorbel::platform
