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

void PostedNotifications::closed(const std::string& sender, std::uint32_t id) {
  if (!fromOwner(sender)) return;
  const auto it = posted_.find(id);
  if (it == posted_.end()) return;
  gone(it->second);
  posted_.erase(it);
}

std::vector<NotificationResponse> PostedNotifications::takeDismissals() {
  return std::exchange(dismissed_, {});
}

}  // namespace quorbel::platform
