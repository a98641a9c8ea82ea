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
  const bool questionOpened = actionID == defaultNotificationAction && stringAt(info, "question") != nullptr;
  if (const auto* site = stringAt(info, "site")) {
    if (questionOpened) {
      if (routes.reopenSiteQuestion) routes.reopenSiteQuestion(site->get<std::string>());
      return;
    }
    std::optional<std::string> undoing;
    if (const auto* answer = stringAt(info, "answer")) undoing = answer->get<std::string>();
    if (routes.applySiteAnswer) routes.applySiteAnswer(actionID, site->get<std::string>(), undoing);
    return;
  }
  if (const auto* app = stringAt(info, "app")) {
    if (questionOpened) {
      const auto* label = stringAt(info, "label");
      if (routes.reopenAppQuestion) {
        routes.reopenAppQuestion(app->get<std::string>(), label ? label->get<std::string>() : std::string());
      }
      return;
    }
    if (routes.applyAppAnswer) routes.applyAppAnswer(actionID, app->get<std::string>());
    return;
  }
  if (info.is_object() && info.contains("pickMic")) {
    Telemetry::crumb("нажал уведомление «микрофон не выбран»", "user");
    if (routes.focusMicrophoneSettings) routes.focusMicrophoneSettings();
    return;
  }
  if (info.is_object() && info.contains("signIn")) {
    Telemetry::crumb("нажал уведомление «войдите»", "user");
    if (routes.openSignIn) routes.openSignIn();
    return;
  }
  if (const auto* file = stringAt(info, "file")) {
    if (routes.applyMeetingChoice) routes.applyMeetingChoice(actionID, file->get<std::string>());
  }
}

NotificationResponder::NotificationResponder(platform::UserNotifications& center,
                                             ResponseRoutes routes)
    : center_(center), routes_(std::move(routes)) {
  center_.setResponseHandler([this](const platform::NotificationResponse& r) { receive(r); });
}

NotificationResponder::~NotificationResponder() { center_.setResponseHandler({}); }

void NotificationResponder::receive(const platform::NotificationResponse& response) {
  // Request identifiers are fresh for every notice; the memory of answered
  // ones is bounded.
  constexpr std::size_t remembered = 512;
  if (!response.requestIdentifier.empty()) {
    const auto [it, first] = answered_.try_emplace(response.requestIdentifier, response.actionIdentifier);
    if (!first) {
      if (response.actionIdentifier == platform::dismissActionIdentifier ||
          it->second == response.actionIdentifier) {
        return;
      }
      Telemetry::crumb("на уже отвеченное уведомление пришёл другой ответ, берём его", "user");
      it->second = response.actionIdentifier;
    } else if (response.actionIdentifier == platform::dismissActionIdentifier) {
      // Nothing more can come for a notice gone unanswered.
      answered_.erase(it);
    } else {
      answeredOrder_.push_back(response.requestIdentifier);
      if (answeredOrder_.size() > remembered) {
        answered_.erase(answeredOrder_.front());
        answeredOrder_.pop_front();
      }
    }
  }
  nlohmann::json info = nlohmann::json::object();
  for (const auto& [key, value] : response.userInfo) info[key] = value;
  routeResponse(response.actionIdentifier, info, routes_);
}

}  // namespace quorbel
