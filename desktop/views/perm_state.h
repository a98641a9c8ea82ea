#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorbel {

// The state of one grant of the operating system. The raw values are the
// wire form wherever a state leaves the process.
enum class PermState { granted, denied, notAsked, unknown };

std::string rawValue(PermState state);
// Exactly one of the four raw values; anything else gives no state.
std::optional<PermState> permStateFromRaw(std::string_view raw);

// The microphone status codes: 0 not determined, 1 restricted, 2 denied,
// 3 authorised, anything else unreadable.
PermState micPermState(int status);
// The notification status codes: 0 not determined, 1 denied, 2 authorised,
// 3 provisional, 4 ephemeral, anything else unreadable.
PermState notificationPermState(int status);
// The status the notification answer gives when the desktop runs no
// notification service at all: notifications count as denied, but there is
// nothing for the user to allow, only a service to start.
inline constexpr int noNotificationServiceStatus = -2;

}  // namespace quorbel
