#include "platform/notifications/posted_notifications.h"

#include <utility>

namespace quorbel::platform {

void PostedNotifications::gone(const Entry& entry) {
  if (!entry.reportsDismissal || entry.answered) return;
  dismissed_.push_back(
      {std::string(dismissActionIdentifier), entry.requestIdentifier, entry.userInfo});
}

void PostedNotifications::ownerIs(const std::string& owner) {
  if (owner == owner_) return;
  owner_ = owner;
  for (const auto& [id, entry] : posted_) gone(entry);
  posted_.clear();
}

void PostedNotifications::posted(const std::string& sender, std::uint32_t id, Entry entry) {
  ownerIs(sender);
  posted_.insert_or_assign(id, std::move(entry));
}

std::optional<NotificationResponse> PostedNotifications::actionInvoked(const std::string& sender,
                                                                       std::uint32_t id,
                                                                       const std::string& actionKey) {
  if (!fromOwner(sender)) return std::nullopt;
  const auto it = posted_.find(id);
  if (it == posted_.end() || !it->second.actionKeys.contains(actionKey)) return std::nullopt;
  it->second.answered = true;
  return NotificationResponse{actionKey, it->second.requestIdentifier, it->second.userInfo};
}

std::optional<NotificationRequest> PostedNotifications::closed(const std::string& sender, std::uint32_t id,
                                                               std::uint32_t reason) {
  if (!fromOwner(sender)) return std::nullopt;
  const auto it = posted_.find(id);
  if (it == posted_.end()) return std::nullopt;
  std::optional<NotificationRequest> again;
  const Entry& entry = it->second;
  if (reason == kExpired && entry.reportsDismissal && !entry.answered && entry.again) {
    again = NotificationRequest{entry.requestIdentifier, *entry.again};
  } else {
    gone(entry);
  }
  posted_.erase(it);
  return again;
}

std::vector<std::uint32_t> PostedNotifications::withdrawAnswerable() {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, entry] : posted_) {
    // An answered one was closed with its answer.
    if (entry.actionKeys.empty() || entry.answered) continue;
    ids.push_back(id);
    gone(entry);
  }
  std::erase_if(posted_, [](const auto& item) { return !item.second.actionKeys.empty(); });
  return ids;
}

std::vector<NotificationResponse> PostedNotifications::takeDismissals() {
  return std::exchange(dismissed_, {});
}

}  // namespace quorbel::platform
