#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/notifications/user_notifications.h"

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

// Takes the answers of the desktop's notifications and routes each once:
// the notification service accepts only answers from the server for notices
// it posted, with actions they offered; a notice answered once (a server
// that reports the same click twice, a replayed signal) is not routed again.
class NotificationResponder {
 public:
  NotificationResponder(platform::UserNotifications& center, ResponseRoutes routes);
  ~NotificationResponder();
  NotificationResponder(const NotificationResponder&) = delete;
  NotificationResponder& operator=(const NotificationResponder&) = delete;

  void receive(const platform::NotificationResponse& response);

 private:
  platform::UserNotifications& center_;
  ResponseRoutes routes_;
  std::set<std::string> answered_;
  std::deque<std::string> answeredOrder_;
};

}  // namespace quorbel
