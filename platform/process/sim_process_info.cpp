#include "platform/process/sim_process_info.h"

#include <cerrno>
#include <stdexcept>

namespace quorbel::platform {

SimProcessInfo SimProcessInfo::fromWorld(const nlohmann::json& section) {
  std::map<std::int32_t, Facts> facts;
  if (!section.is_array()) throw std::runtime_error("processFacts: not a list");
  for (std::size_t i = 0; i < section.size(); ++i) {
    const auto& entry = section[i];
    const std::string where = "processFacts[" + std::to_string(i) + "]";
    try {
      Facts f;
      f.executable = entry.value("executable", std::string());
      f.error = entry.value("errno", 0);
      if (entry.contains("parent")) f.parent = entry.at("parent").get<std::int32_t>();
      if (entry.contains("responsible")) f.responsible = entry.at("responsible").get<std::int32_t>();
      facts[entry.at("pid").get<std::int32_t>()] = std::move(f);
    } catch (const nlohmann::json::exception& e) {
      throw std::runtime_error(where + ": " + e.what());
    }
  }
  return SimProcessInfo(std::move(facts));
}

ExecutablePath SimProcessInfo::executablePath(std::int32_t pid) const {
  auto it = facts_.find(pid);
  if (it == facts_.end()) return {{}, ESRCH};
  if (it->second.error != 0 || it->second.executable.empty()) {
    return {{}, it->second.error != 0 ? it->second.error : ENOENT};
  }
  return {it->second.executable, 0};
}

std::optional<std::int32_t> SimProcessInfo::parentPid(std::int32_t pid) const {
  auto it = facts_.find(pid);
  return it == facts_.end() ? std::nullopt : it->second.parent;
}

std::optional<std::int32_t> SimProcessInfo::responsiblePid(std::int32_t pid) const {
  auto it = facts_.find(pid);
  return it == facts_.end() ? std::nullopt : it->second.responsible;
}

}  // namespace quorbel::platform
