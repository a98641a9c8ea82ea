#include "platform/notifications/posted_notifications.h"

#include <utility>

namespace quorbel::platform {

void PostedNotifications::ownerIs(const std::string& owner) {
  if (owner == owner_) return;
  owner_ = owner;
  posted_.clear();
}

void PostedNotifications::posted(const std::string& sender, std::uint32_t id, Entry entry) {
  ownerIs(sender);
  posted_.insert_or_assign(id, std::move(entry));
}

std::optional<NotificationResponse> PostedNotifications::actionInvoked(const std::string& sender,
                                                                       std::uint32_t id,
                                                                       const std::string& actionKey) const {
  if (!fromOwner(sender)) return std::nullopt;
  const auto it = posted_.find(id);
  if (it == posted_.end() || !it->second.actionKeys.contains(actionKey)) return std::nullopt;
  return NotificationResponse{actionKey, it->second.requestIdentifier, it->second.userInfo};
}

void PostedNotifications::closed(const std::string& sender, std::uint32_t id) {
  if (fromOwner(sender)) posted_.erase(id);
}

}  // namespace quorbel::platform
