#include "platform/workspace/sim_running_applications.h"

#include <stdexcept>

namespace quorbel::platform {

SimRunningApplications SimRunningApplications::fromWorld(const nlohmann::json& section) {
  if (!section.is_array()) throw std::runtime_error("applications: not a list");
  std::vector<RunningApplication> apps;
  for (std::size_t i = 0; i < section.size(); ++i) {
    const auto& entry = section[i];
    try {
      apps.push_back({entry.at("pid").get<std::int32_t>(), entry.value("bundleID", std::string()),
                      entry.value("name", std::string()), entry.value("regular", true),
                      entry.value("version", std::string())});
    } catch (const nlohmann::json::exception& e) {
      throw std::runtime_error("applications[" + std::to_string(i) + "]: " + e.what());
    }
  }
  return SimRunningApplications(std::move(apps));
}

std::optional<RunningApplication> SimRunningApplications::application(std::int32_t pid) const {
  for (const auto& app : applications_) {
    if (app.pid == pid) return app;
  }
  return std::nullopt;
}

}  // namespace quorbel::platform
