#pragma once

#include <optional>

#include "desktop/services/published.h"

namespace quorbel::views {

// A request to the settings window to bring one row into view; other parts
// of the application set it before they open the window, or while it is
// open, and the window clears it once it has scrolled.
class SettingsFocus {
 public:
  // The microphone row; the first permission that is missing (the section
  // itself when none is).
  enum class Target { mic, missingPermission };
  Published<std::optional<Target>> target;

  // The one request of the application, created on first use; main loop only.
  static SettingsFocus& shared();

  // The row identifier of a target ("mic", "permissions").
  static const char* rawValue(Target target);
};

}  // namespace quorbel::views
