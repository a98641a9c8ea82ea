#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/notifications/user_notifications.h"
#include "platform/runloop/scheduler.h"

namespace quorbel::platform {

// Notifications for tests and the demo: the desktop's answers are scripted,
// every post is recorded, and responses are injected as if a user pressed a
// button. Completions arrive on the main loop, as from a real desktop.
class SimUserNotifications final : public UserNotifications {
 public:
  explicit SimUserNotifications(MainLoop& main);
  ~SimUserNotifications() override;

  // Script. A request for authorisation while undetermined settles the status
  // to authorised or denied by `grant`; `authorizationError` fails the request
  // itself and leaves the status as it is.
  NotificationSettings settings{NotificationAuthorizationStatus::notDetermined,
                                NotificationSetting::enabled};
  bool grant = true;
  std::optional<std::string> authorizationError;
  std::optional<std::string> addError;  // every add fails with it

  // Record.
  std::vector<int> authorizationRequests;  // the options of each request
  std::vector<NotificationRequest> posted;
  std::vector<NotificationCategory> categories;  // the current set
  int categoryUpdates = 0;
  std::vector<std::string> withdrawn;  // the requests withdrawAnswerable took off

  // The current category of that identifier, or null.
  const NotificationCategory* category(const std::string& identifier) const;
  // The user pressed `actionIdentifier` on a posted request: the response
  // handler is told on the main loop. False when no such request was posted.
  bool respond(const std::string& requestIdentifier, const std::string& actionIdentifier);
  // Delivers any response, posted or not, as a desktop would.
  void deliver(NotificationResponse response);

  void requestAuthorization(int options, AuthorizationDone done) override;
  void notificationSettings(SettingsDone done) override;
  void setCategories(std::vector<NotificationCategory> categories) override;
  void add(NotificationRequest request, AddDone done) override;
  void setResponseHandler(ResponseHandler handler) override;
  void withdrawAnswerable(double withinSeconds) override;

 private:
  MainLoop& main_;
  ResponseHandler handler_;
  std::set<std::string> responded_;  // requests the user answered or that are withdrawn
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorbel::platform
