#pragma once

#include <functional>
#include <string>

#include "desktop/diagnostics/diagnostic_context.h"

namespace quorbel::platform {
class UserDefaults;
}

namespace quorbel::diagnostics {

struct TelemetryCheckInputs {
  // Where the user's "telemetryEnabled" choice is kept.
  const platform::UserDefaults* defaults = nullptr;
  // Names the reported user as the application does.
  std::function<void()> identify;
  // The user's home folder, which reports must not show.
  std::string home;
};

// Starts error reporting, checks that report data are scrubbed and repeats
// limited, then hands over a control breadcrumb and event. 1: reporting off;
// 2: a check failed (nothing sent); 0: sent.
int runTelemetryTest(const DiagnosticContext& ctx, const TelemetryCheckInputs& inputs);

}  // namespace quorbel::diagnostics
