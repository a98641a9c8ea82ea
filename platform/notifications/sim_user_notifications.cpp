#include "platform/notifications/sim_user_notifications.h"

#include <utility>

namespace quorbel::platform {

SimUserNotifications::SimUserNotifications(MainLoop& main) : main_(main) {}

SimUserNotifications::~SimUserNotifications() { *alive_ = false; }

const NotificationCategory* SimUserNotifications::category(const std::string& identifier) const {
  for (const auto& c : categories) {
    if (c.identifier == identifier) return &c;
  }
  return nullptr;
}

bool SimUserNotifications::respond(const std::string& requestIdentifier,
                                   const std::string& actionIdentifier) {
  for (const auto& request : posted) {
    if (request.identifier != requestIdentifier) continue;
    responded_.insert(request.identifier);
    deliver({actionIdentifier, request.identifier, request.content.userInfo});
    return true;
  }
  return false;
}

void SimUserNotifications::deliver(NotificationResponse response) {
  main_.post([this, alive = alive_, response = std::move(response)] {
    if (*alive && handler_) handler_(response);
  });
}

void SimUserNotifications::requestAuthorization(int options, AuthorizationDone done) {
  authorizationRequests.push_back(options);
  std::optional<std::string> error = authorizationError;
  if (!error && settings.authorizationStatus == NotificationAuthorizationStatus::notDetermined) {
    settings.authorizationStatus =
        grant ? NotificationAuthorizationStatus::authorized : NotificationAuthorizationStatus::denied;
  }
  const bool granted = !error && (settings.authorizationStatus == NotificationAuthorizationStatus::authorized ||
                                  settings.authorizationStatus == NotificationAuthorizationStatus::provisional);
  main_.post([alive = alive_, done = std::move(done), granted, error] {
    if (*alive && done) done(granted, error);
  });
}

void SimUserNotifications::notificationSettings(SettingsDone done) {
  main_.post([alive = alive_, done = std::move(done), now = settings] {
    if (*alive && done) done(now);
  });
}

void SimUserNotifications::setCategories(std::vector<NotificationCategory> set) {
  categories = std::move(set);
  ++categoryUpdates;
}

void SimUserNotifications::add(NotificationRequest request, AddDone done) {
  std::optional<std::string> error = addError;
  if (!error) posted.push_back(std::move(request));
  main_.post([alive = alive_, done = std::move(done), error] {
    if (*alive && done) done(error);
  });
}

void SimUserNotifications::setResponseHandler(ResponseHandler handler) {
  handler_ = std::move(handler);
}

void SimUserNotifications::withdrawAnswerable(double) {
  for (const auto& request : posted) {
    const NotificationCategory* c = category(request.content.categoryIdentifier);
    if (c == nullptr || c->actions.empty() || !responded_.insert(request.identifier).second) continue;
    withdrawn.push_back(request.identifier);
    if ((c->options & NotificationCategory::customDismissAction) != 0 && handler_) {
      handler_({std::string(dismissActionIdentifier), request.identifier, request.content.userInfo});
    }
  }
}

}  // namespace quorbel::platform
