#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/notifications/user_notifications.h"

namespace quorbel::platform {

// The notifications this process handed to the desktop's notification
// server, and which of the server's signals about them count. The ids are
// the server's own: they mean something only while the connection that gave
// them still owns the server's name. Only a signal from that owner, for an
// id it gave us, naming a key we sent, is the user's answer; anything else on
// the bus (another program, a replaced server, a stale id) is nobody's.
// Plain data, no bus: the session feeds it what the bus delivers.
class PostedNotifications {
 public:
  struct Entry {
    std::string requestIdentifier;
    NotificationUserInfo userInfo;
    std::set<std::string> actionKeys;
  };

  // The server's name has a new owner (or none: empty): its ids mean nothing now.
  void ownerIs(const std::string& owner);
  const std::string& owner() const { return owner_; }
  // `sender` answered a Notify call with `id`: it owns the name.
  void posted(const std::string& sender, std::uint32_t id, Entry entry);
  // An ActionInvoked signal: the user's answer, or nothing.
  std::optional<NotificationResponse> actionInvoked(const std::string& sender, std::uint32_t id,
                                                    const std::string& actionKey) const;
  // A NotificationClosed signal.
  void closed(const std::string& sender, std::uint32_t id);
  std::size_t size() const { return posted_.size(); }

 private:
  bool fromOwner(const std::string& sender) const { return !owner_.empty() && sender == owner_; }

  std::string owner_;
  std::map<std::uint32_t, Entry> posted_;
};

}  // namespace quorbel::platform
