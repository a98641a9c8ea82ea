#include "platform/notifications/posted_notifications.h"

#include <utility>

namespace quorbel::platform {

void PostedNotifications::gone(const Entry& entry) {
  if (!entry.reportsDismissal || entry.actedOn()) return;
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

std::uint64_t PostedNotifications::sending(Entry entry) {
  const std::uint64_t ticket = nextTicket_++;
  sending_.emplace(ticket, Sending{std::move(entry)});
  return ticket;
}

bool PostedNotifications::arrived(const std::string& sender, std::uint32_t id, std::uint64_t ticket) {
  const auto it = sending_.find(ticket);
  if (it == sending_.end()) return false;
  Sending sent = std::move(it->second);
  sending_.erase(it);
  if (sent.withdrawn) {
    // Its going away was told when it was withdrawn; it is closed, never
    // held as ours.
    ownerIs(sender);
    return false;
  }
  posted(sender, id, std::move(sent.entry));
  return true;
}

void PostedNotifications::unsent(std::uint64_t ticket) { sending_.erase(ticket); }

bool PostedNotifications::withdrawn(std::uint64_t ticket) const {
  const auto it = sending_.find(ticket);
  return it != sending_.end() && it->second.withdrawn;
}

std::optional<NotificationResponse> PostedNotifications::actionInvoked(const std::string& sender,
                                                                       std::uint32_t id,
                                                                       const std::string& actionKey) {
  if (!fromOwner(sender)) return std::nullopt;
  const auto it = posted_.find(id);
  if (it == posted_.end() || !it->second.actionKeys.contains(actionKey)) return std::nullopt;
  Entry& entry = it->second;
  const bool body = actionKey == defaultActionIdentifier;
  if (entry.answered || (body && entry.opened)) return std::nullopt;
  (body ? entry.opened : entry.answered) = true;
  return NotificationResponse{actionKey, it->second.requestIdentifier, it->second.userInfo};
}

std::optional<NotificationRequest> PostedNotifications::closed(const std::string& sender, std::uint32_t id,
                                                               std::uint32_t reason) {
  if (!fromOwner(sender)) return std::nullopt;
  const auto it = posted_.find(id);
  if (it == posted_.end()) return std::nullopt;
  std::optional<NotificationRequest> again;
  const Entry& entry = it->second;
  if (reason == kExpired && entry.reportsDismissal && !entry.actedOn() && entry.again) {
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
    // One acted on was closed then.
    if (entry.actionKeys.empty() || entry.actedOn()) continue;
    ids.push_back(id);
    gone(entry);
  }
  std::erase_if(posted_, [](const auto& item) { return !item.second.actionKeys.empty(); });
  for (auto& [ticket, sent] : sending_) {
    if (sent.entry.actionKeys.empty() || sent.withdrawn) continue;
    sent.withdrawn = true;
    gone(sent.entry);
  }
  return ids;
}

std::vector<NotificationResponse> PostedNotifications::takeDismissals() {
  return std::exchange(dismissed_, {});
}

}  // namespace quorbel::platform
