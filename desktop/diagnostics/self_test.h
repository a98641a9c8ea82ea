#pragma once

#include <optional>
#include <string>

#include "desktop/diagnostics/diagnostic_context.h"

namespace quorbel::diagnostics {

struct SelfTestOptions {
  double seconds = 8;
  // A pid or a part of a bundle identifier; none records all system audio.
  std::optional<std::string> target;
  bool muted = false;
  bool includeMic = true;

  // QOR_PID before the argument after the seconds; QOR_MUTE and QOR_NOMIC
  // count when present at all.
  static SelfTestOptions fromEnvironment(double seconds, const std::optional<std::string>& argument);
};

// A short recording kept in the downloads folder, judged by the level of the
// target's track. The status tells only whether there was a recording.
int runSelfTest(const DiagnosticContext& ctx, const SelfTestOptions& options);

}  // namespace quorbel::diagnostics
