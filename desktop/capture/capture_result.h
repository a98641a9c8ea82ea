#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "quorbel/qor.h"

namespace quorbel {

class FileHold;

// A track whose peak stays at or below this heard nothing.
inline constexpr float heardPeak = 0.01f;

// Owns the decision core's talk meter of one recording. The capture feeds
// it; the shell reads the verdict from it once the capture has stopped.
class TalkMeter {
 public:
  TalkMeter() : ptr(qor_talk_new()) {}
  ~TalkMeter() { qor_talk_free(ptr); }
  TalkMeter(const TalkMeter&) = delete;
  TalkMeter& operator=(const TalkMeter&) = delete;

  QorTalkMeter* const ptr;
};

// What a finished capture reports.
struct CaptureResult {
  double seconds = 0;
  float micMax = 0;
  float sysMax = 0;
  int sampleRate = 0;
  double ownSilenceSec = 0;
  int rebuilds = 0;
  float micPeakAfterRebuild = 0;
  int micTrack = -1;
  std::filesystem::path outputURL;
  bool writeFailed = false;
  std::int64_t hardwareFrames = 0;
  std::int64_t recordedFrames = 0;
  // When the file's first frame was heard, in seconds since the epoch (0
  // when nothing was written): what the file's own time starts from, which
  // the moment the capture was asked to start is not (its device takes a
  // while to hand out its first cycle, longer on a loaded machine).
  double firstFrameAt = 0;
  // When its last frame was heard, on the same clock (0 likewise). Where
  // the file kept all the time between, the two lie its length apart; a
  // recording joined across an audio server's restart is shorter by what
  // it did not keep, and its later stretches lie that much before the
  // first frame's time plus their place in the file.
  double lastFrameAt = 0;
  // Audio the capture had to let go because the file could not keep up.
  double lostSeconds = 0;
  // The call's far side could not be found: the file holds the microphone
  // and no sound of the call.
  bool farSideUnfound = false;
  std::shared_ptr<TalkMeter> talk;
  // Keeps other copies of the application away from the file until the
  // verdict is carried out; released when the last copy of the result goes.
  std::shared_ptr<const FileHold> hold;
};

}  // namespace quorbel
