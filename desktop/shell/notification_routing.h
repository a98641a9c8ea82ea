#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace quorbel {

// The action a click on the notice's body reports.
inline constexpr const char* defaultNotificationAction = "default";

// Where answers go; each owner decides what an action means.
struct ResponseRoutes {
  std::function<void(const std::string& actionID, const std::string& site,
                     const std::optional<std::string>& undoing)>
      applySiteAnswer;
  std::function<void(const std::string& actionID, const std::string& app)> applyAppAnswer;
  // Brings the microphone row of the settings into view and opens them.
  std::function<void()> focusMicrophoneSettings;
  std::function<void(const std::string& actionID, const std::string& fileName)> applyMeetingChoice;
};

// Routes one answer by the notice's user info (a JSON object): site, then
// app, then the missing-microphone notice, then the meeting question; other
// notices change nothing.
void routeResponse(const std::string& actionID, const nlohmann::json& info,
                   const ResponseRoutes& routes);

// Any program on the session bus can claim that the user answered a notice.
// An answer counts only when it comes from the notification server itself,
// for a notice posted in this run and still open, with an action that notice
// offered; after one answer or a close the notice is forgotten.
class ResponseGate {
 public:
  void posted(std::uint32_t id, std::set<std::string> actions, nlohmann::json info);
  void closed(std::uint32_t id);
  // The notice's user info when the answer is accepted.
  std::optional<nlohmann::json> accept(bool fromServer, std::uint32_t id, const std::string& action);
  std::size_t openCount() const { return open_.size(); }

 private:
  struct Open {
    std::set<std::string> actions;
    nlohmann::json info;
  };
  std::map<std::uint32_t, Open> open_;
};

}  // namespace quorbel
