#include "desktop/capture/meeting_match.h"

namespace quorbel {

std::optional<MeetingMatch> MeetingMatch::decode(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  MeetingMatch match;
  if (auto it = reply.find("candidates"); it != reply.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    std::vector<MeetingCandidate> candidates;
    for (const auto& c : *it) {
      if (!c.is_object()) return std::nullopt;
      auto id = c.find("event_id");
      auto title = c.find("title");
      if (id == c.end() || title == c.end() || !id->is_string() || !title->is_string()) {
        return std::nullopt;
      }
      candidates.push_back({id->get<std::string>(), title->get<std::string>()});
    }
    match.candidates = std::move(candidates);
  }
  if (auto it = reply.find("pick"); it != reply.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    match.pick = it->get<std::string>();
  }
  if (auto it = reply.find("ask_user"); it != reply.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    match.ask_user = it->get<bool>();
  }
  return match;
}

nlohmann::json MeetingMatch::encode() const {
  nlohmann::json out = nlohmann::json::object();
  if (candidates) {
    out["candidates"] = nlohmann::json::array();
    for (const auto& c : *candidates) {
      out["candidates"].push_back({{"event_id", c.event_id}, {"title", c.title}});
    }
  }
  if (pick) out["pick"] = *pick;
  if (ask_user) out["ask_user"] = *ask_user;
  return out;
}

}  // namespace quorbel
