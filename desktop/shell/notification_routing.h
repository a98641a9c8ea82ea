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
  // A click on a question's body: its choices shown in the application.
  std::function<void(const std::string& app, const std::string& label)> reopenAppQuestion;
  std::function<void(const std::string& site)> reopenSiteQuestion;
  // Brings the microphone row of the settings into view and opens them.
  std::function<void()> focusMicrophoneSettings;
  std::function<void(const std::string& actionID, const std::string& fileName)> applyMeetingChoice;
  // Opens the sign-in window.
  std::function<void()> openSignIn;
};

// Routes one answer by the notice's user info (a JSON object): site, then
// app, then the missing-microphone notice, then the sign-in notice, then the
// meeting question; other notices change nothing. A click on the body of a question (user info
// "question") is no answer: it asks for the question's choices.
void routeResponse(const std::string& actionID, const nlohmann::json& info,
                   const ResponseRoutes& routes);

// Takes the answers of the desktop's notifications and routes them: the
// notification service accepts only answers from the server for notices it
// posted, with actions they offered. The same answer to a notice again (a
// server that reports the same click twice, a replayed signal) is not routed
// again; another answer to it is the user's later word and is routed; a
// notice that went away unanswered after an answer changes nothing.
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
  std::map<std::string, std::string> answered_;  // request → its last answer
  std::deque<std::string> answeredOrder_;
};

}  // namespace quorbel
