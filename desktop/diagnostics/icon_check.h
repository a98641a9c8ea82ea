#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/diagnostics/diagnostic_context.h"
#include "desktop/shell/recording_alerts.h"

namespace quorbel::platform {
class NotificationCenter;
class UserDefaults;
}  // namespace quorbel::platform

namespace quorbel::diagnostics {

struct IconCheckInputs {
  // The defaults the notice limiter keeps its last-loss mark in. The mode
  // hands over an in-memory copy of the user's, so a real mark survives.
  platform::UserDefaults* defaults = nullptr;
  // Where the throw-away store posts, and where the check listens.
  platform::NotificationCenter* notifications = nullptr;
  // The frame checks; the icon's own measures unless a test hands others.
  std::function<std::vector<std::string>()> waveFailures;
  std::function<double()> weakestDotGain;
  // Stands between the limiter and the log of what the user would have
  // heard (tests doctor what gets through).
  std::function<RecordingAlerts::Sink(RecordingAlerts::Sink)> wrapSink;
};

// Everything that decides what the tray icon shows, checked without a
// screen: the wave frames, the queue telling the icon, broken and live
// recordings in a throw-away store, the notice limiter and the lost-meeting
// mark. 0 when every step passed, 1 at the first failure. The store lives in
// a fresh folder inside ctx.tempFolder and is gone on every way out.
int runIconCheck(const DiagnosticContext& ctx, const IconCheckInputs& inputs);

// Plays the limiter's script of 167 reports: `report` for each, `clear`
// where it clears, `advance` moves the fake clock by its seconds.
void playLimiterScript(const std::function<void(const RecordingProblem&)>& report,
                       const std::function<void()>& clear, const std::function<void(double)>& advance);
// The ten notices the script must let through, as "title|body".
std::vector<std::string> expectedLimiterLog();

// Removes what earlier runs left: entries named "quorbel-iconcheck-..." in
// `folder` last changed more than an hour before `now`. Links are judged
// and removed as links, never followed.
void sweepStaleIconChecks(const std::filesystem::path& folder,
                          std::chrono::system_clock::time_point now);

// A copy of the user's defaults in memory: what the file holds now, with
// none of the copy's changes written back.
std::shared_ptr<platform::UserDefaults> inMemoryCopyOfUserDefaults();

}  // namespace quorbel::diagnostics
