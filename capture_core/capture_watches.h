#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace quorbel::capture {

// Notices a capture whose frame count stands still: the verdict comes once
// per standstill of verdictSec, and a count that moves again rearms it.
struct DeadCaptureWatch {
  static constexpr double verdictSec = 15.0;

  std::int64_t lastFrames = 0;
  double lastMovedAt = 0;
  bool verdictGiven = false;

  DeadCaptureWatch() = default;
  explicit DeadCaptureWatch(double startedAt) : lastMovedAt(startedAt) {}

  bool observe(std::int64_t totalFrames, double now);
};

inline bool captureIsEmpty(std::int64_t frames) { return frames == 0; }

// The longest run of silence on the user's own track.
struct OwnVoiceWatch {
  static constexpr float ownVoiceNoiseFloor = 0.01f;

  double currentRun = 0;
  double longestSilenceSec = 0;

  void observe(float peak, double interval);
};

// Whether the user's own voice went missing for a long and large part.
bool ownVoiceLost(double longestSilenceSec, double totalSec);

// The processes recording from a phone's microphone that were not there at
// the previous look.
struct PhoneMicWatch {
  std::set<std::string> known;

  std::vector<std::string> observe(const std::vector<std::string>& names);
};

}  // namespace quorbel::capture
