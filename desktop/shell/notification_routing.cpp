#include "desktop/shell/notification_routing.h"

#include "desktop/services/telemetry.h"

namespace quorbel {
namespace {

const nlohmann::json* stringAt(const nlohmann::json& info, const char* key) {
  if (!info.is_object()) return nullptr;
  auto it = info.find(key);
  return it != info.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

void routeResponse(const std::string& actionID, const nlohmann::json& info,
                   const ResponseRoutes& routes) {
  if (const auto* site = stringAt(info, "site")) {
    std::optional<std::string> undoing;
    if (const auto* answer = stringAt(info, "answer")) undoing = answer->get<std::string>();
    if (routes.applySiteAnswer) routes.applySiteAnswer(actionID, site->get<std::string>(), undoing);
    return;
  }
  if (const auto* app = stringAt(info, "app")) {
    if (routes.applyAppAnswer) routes.applyAppAnswer(actionID, app->get<std::string>());
    return;
  }
  if (info.is_object() && info.contains("pickMic")) {
    Telemetry::crumb("нажал уведомление «микрофон не выбран»", "user");
    if (routes.focusMicrophoneSettings) routes.focusMicrophoneSettings();
    return;
  }
  if (const auto* file = stringAt(info, "file")) {
    if (routes.applyMeetingChoice) routes.applyMeetingChoice(actionID, file->get<std::string>());
  }
}

void ResponseGate::posted(std::uint32_t id, std::set<std::string> actions, nlohmann::json info) {
  open_[id] = {std::move(actions), std::move(info)};
}

void ResponseGate::closed(std::uint32_t id) { open_.erase(id); }

std::optional<nlohmann::json> ResponseGate::accept(bool fromServer, std::uint32_t id,
                                                   const std::string& action) {
  if (!fromServer) return std::nullopt;
  auto it = open_.find(id);
  if (it == open_.end() || !it->second.actions.contains(action)) return std::nullopt;
  nlohmann::json info = std::move(it->second.info);
  open_.erase(it);
  return info;
}

}  // namespace quorbel
