#include "desktop/views/perm_state.h"

namespace quorbel {

std::string rawValue(PermState state) {
  switch (state) {
    case PermState::granted:
      return "granted";
    case PermState::denied:
      return "denied";
    case PermState::notAsked:
      return "not_asked";
    case PermState::unknown:
      break;
  }
  return "unknown";
}

std::optional<PermState> permStateFromRaw(std::string_view raw) {
  for (auto state : {PermState::granted, PermState::denied, PermState::notAsked,
                     PermState::unknown}) {
    if (rawValue(state) == raw) return state;
  }
  return std::nullopt;
}

PermState micPermState(int status) {
  switch (status) {
    case 0:
      return PermState::notAsked;
    case 1:
    case 2:
      return PermState::denied;
    case 3:
      return PermState::granted;
    default:
      return PermState::unknown;
  }
}

PermState notificationPermState(int status) {
  switch (status) {
    case 0:
      return PermState::notAsked;
    case 1:
      return PermState::denied;
    case 2:
    case 3:
    case 4:
      return PermState::granted;
    default:
      return PermState::unknown;
  }
}

}  // namespace quorbel
