#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/shell/status_menu.h"

namespace quorbel::test {

// Menu sources of a quiet machine: signed out, nothing recording, nothing
// queued, no problem, no refusal. Tests and benchmarks set the few they vary.
inline MenuSources quietMenuSources() {
  MenuSources s;
  s.loggedIn = [] { return false; };
  s.email = [] { return std::string(); };
  s.captureRunning = [] { return false; };
  s.capturePaused = [] { return false; };
  s.autoModeOn = [] { return true; };
  s.pendingSplit = [] { return RecordingsStore::Split{}; };
  s.canRecord = [] { return RecordingsStore::Gate{}; };
  s.brokenCount = [] { return 0; };
  s.currentProblem = [] { return std::optional<ProblemLine>(); };
  s.clearProblem = [] {};
  s.lastSuccessAt = [] { return std::optional<std::chrono::system_clock::time_point>(); };
  s.deliveredNote = [] { return std::optional<std::string>(); };
  s.sendingName = [] { return std::optional<std::string>(); };
  s.refusal = [] { return std::optional<RefusalLine>(); };
  s.permissionsMissing = [] { return false; };
  s.versionLine = [] { return std::string("Quorbel 1 (1)"); };
  s.now = [] { return std::int64_t{0}; };
  return s;
}

}  // namespace quorbel::test
