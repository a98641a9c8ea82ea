#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
    // Going away unanswered is reported (a question's category).
    bool reportsDismissal = false;
    // One of its buttons was clicked: that was the answer.
    bool answered = false;
    // Its body was clicked (the default action): the question is opened,
    // and a button may still answer it.
    bool opened = false;
    bool actedOn() const { return answered || opened; }
    // What to post once more when the server lets a question expire
    // unanswered; none for other notices and once posted again.
    std::optional<NotificationContent> again;
  };

  // NotificationClosed reasons, as the server gives them.
  static constexpr std::uint32_t kExpired = 1;
  static constexpr std::uint32_t kDismissedByUser = 2;
  static constexpr std::uint32_t kClosedByCall = 3;

  // The server's name has a new owner (or none: empty): its ids mean
  // nothing now, and what it showed unanswered is gone with it.
  void ownerIs(const std::string& owner);
  const std::string& owner() const { return owner_; }
  // `sender` answered a Notify call with `id`: it owns the name.
  void posted(const std::string& sender, std::uint32_t id, Entry entry);

  // A Notify call for `entry` is under way: its id comes with the answer,
  // and until then the ticket stands for it.
  std::uint64_t sending(Entry entry);
  // `sender` answered the call of `ticket` with `id`. False when the
  // notification was withdrawn while its id was on the way: the server
  // shows it, nobody will hear its answer, and it is to be closed at once.
  bool arrived(const std::string& sender, std::uint32_t id, std::uint64_t ticket);
  // The call of `ticket` showed nothing (no server, or it refused).
  void unsent(std::uint64_t ticket);
  // Whether the notification of `ticket` was withdrawn before its id came.
  bool withdrawn(std::uint64_t ticket) const;

  // An ActionInvoked signal: the user's answer, or nothing. A notification
  // is answered once, and opened by its body once: a click that reaches us
  // after that but before the close does (a double click, a server that
  // keeps the notice up) is nobody's answer.
  std::optional<NotificationResponse> actionInvoked(const std::string& sender, std::uint32_t id,
                                                    const std::string& actionKey);
  // A NotificationClosed signal. A question the user closed went away
  // unanswered; one the server let expire although it was asked to keep it
  // comes back once, as the request to post again, and went away unanswered
  // only when it expires again.
  std::optional<NotificationRequest> closed(const std::string& sender, std::uint32_t id,
                                            std::uint32_t reason = kDismissedByUser);
  // The application withdraws what is still on the screen and offers an
  // answer: the ids to close; the questions among them go away unanswered,
  // and so do those whose id is still on the way (closed once it comes).
  std::vector<std::uint32_t> withdrawAnswerable();
  std::size_t size() const { return posted_.size(); }
  // Notifications that reported their dismissal and went away unanswered
  // since the last call, as responses with `dismissActionIdentifier`.
  std::vector<NotificationResponse> takeDismissals();

 private:
  bool fromOwner(const std::string& sender) const { return !owner_.empty() && sender == owner_; }
  void gone(const Entry& entry);

  struct Sending {
    Entry entry;
    bool withdrawn = false;
  };

  std::string owner_;
  std::map<std::uint32_t, Entry> posted_;
  std::map<std::uint64_t, Sending> sending_;
  std::uint64_t nextTicket_ = 1;
  std::vector<NotificationResponse> dismissed_;
};

}  // namespace quorbel::platform
