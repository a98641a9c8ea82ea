#include "capture_core/capture_watches.h"

#include <algorithm>

namespace quorbel::capture {

bool DeadCaptureWatch::observe(std::int64_t totalFrames, double now) {
  if (totalFrames != lastFrames) {
    lastFrames = totalFrames;
    lastMovedAt = now;
    verdictGiven = false;
    return false;
  }
  if (verdictGiven) return false;
  if (now - lastMovedAt >= verdictSec) {
    verdictGiven = true;
    return true;
  }
  return false;
}

void OwnVoiceWatch::observe(float peak, double interval) {
  if (peak <= ownVoiceNoiseFloor) {
    currentRun += interval;
    longestSilenceSec = std::max(longestSilenceSec, currentRun);
  } else {
    currentRun = 0;
  }
}

bool ownVoiceLost(double longestSilenceSec, double totalSec) {
  return totalSec > 0 && longestSilenceSec >= 180 && longestSilenceSec / totalSec >= 0.33;
}

std::vector<std::string> PhoneMicWatch::observe(const std::vector<std::string>& names) {
  std::vector<std::string> fresh;
  for (const auto& name : names) {
    if (!known.contains(name)) fresh.push_back(name);
  }
  known = std::set<std::string>(names.begin(), names.end());
  return fresh;
}

}  // namespace quorbel::capture
