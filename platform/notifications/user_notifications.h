#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::platform {

// The desktop's user notifications: banners with action buttons that come
// back as responses. Shaped like a notification centre with authorisation,
// categories of actions, requests with user info and responses; every
// completion and every response is delivered on the main loop.

enum class NotificationAuthorizationStatus : int {
  notDetermined = 0,
  denied = 1,
  authorized = 2,
  provisional = 3,
};

enum class NotificationSetting : int { notSupported = 0, disabled = 1, enabled = 2 };

struct NotificationSettings {
  NotificationAuthorizationStatus authorizationStatus = NotificationAuthorizationStatus::notDetermined;
  NotificationSetting alertSetting = NotificationSetting::notSupported;
  // False when the desktop runs no notification service at all: nothing can
  // be shown until one starts, and no settings page changes that.
  bool serviceAvailable = true;
  bool operator==(const NotificationSettings&) const = default;
};

// Authorisation options, as bits.
namespace NotificationOption {
inline constexpr int badge = 1;
inline constexpr int sound = 2;
inline constexpr int alert = 4;
}  // namespace NotificationOption

struct NotificationAction {
  static constexpr int destructive = 2;  // option bit: shown as a dangerous choice

  std::string identifier;
  std::string title;
  int options = 0;
  bool operator==(const NotificationAction&) const = default;
};

struct NotificationCategory {
  // Option bit: the category asks for an answer. Its notifications stay
  // until the user answers or closes them, and one that goes away
  // unanswered (closed, expired, or lost with the desktop's notification
  // server) comes back as a response with `dismissActionIdentifier`.
  static constexpr int customDismissAction = 1;

  std::string identifier;
  std::vector<NotificationAction> actions;
  int options = 0;
  bool operator==(const NotificationCategory&) const = default;
};

using NotificationUserInfo = std::map<std::string, std::string>;

struct NotificationContent {
  std::string title;
  std::string body;
  std::string categoryIdentifier;  // empty: no actions
  NotificationUserInfo userInfo;
  bool operator==(const NotificationContent&) const = default;
};

struct NotificationRequest {
  std::string identifier;
  NotificationContent content;
  bool operator==(const NotificationRequest&) const = default;
};

// What the user did with a posted notification. A tap on the body arrives
// with `defaultActionIdentifier`.
struct NotificationResponse {
  std::string actionIdentifier;
  std::string requestIdentifier;
  NotificationUserInfo userInfo;
  bool operator==(const NotificationResponse&) const = default;
};

inline constexpr std::string_view defaultActionIdentifier = "default";
// A notification of a category with `customDismissAction` went away
// unanswered: the user never gave an answer to it.
inline constexpr std::string_view dismissActionIdentifier = "dismiss";

class UserNotifications {
 public:
  // `error` is set when the question could not be asked at all.
  using AuthorizationDone = std::function<void(bool granted, std::optional<std::string> error)>;
  using SettingsDone = std::function<void(NotificationSettings)>;
  // No error: the notification was handed to the desktop.
  using AddDone = std::function<void(std::optional<std::string> error)>;
  using ResponseHandler = std::function<void(const NotificationResponse&)>;

  virtual ~UserNotifications() = default;

  virtual void requestAuthorization(int options, AuthorizationDone done) = 0;
  virtual void notificationSettings(SettingsDone done) = 0;
  // Replaces the whole set of categories.
  virtual void setCategories(std::vector<NotificationCategory> categories) = 0;
  // Shows the request at once. Once answered, it is taken off the screen.
  virtual void add(NotificationRequest request, AddDone done) = 0;
  virtual void setResponseHandler(ResponseHandler handler) = 0;
  // Takes every notification this process posted that still offers an
  // answer off the screen, for the application is about to go and nobody
  // would hear the answer; waits for the desktop at most `withinSeconds` in
  // all. One still on its way to the desktop is taken off as soon as it
  // arrives, and none that offers an answer is posted after this. The
  // questions among them are reported to the response handler as gone
  // unanswered (`dismissActionIdentifier`), and authorisation requests still
  // waiting are refused, before it returns.
  virtual void withdrawAnswerable(double withinSeconds) = 0;
};

}  // namespace quorbel::platform
