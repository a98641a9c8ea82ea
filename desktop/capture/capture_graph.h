#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/capture/audio_process.h"
#include "desktop/capture/capture_error.h"
#include "desktop/capture/capture_reports.h"
#include "desktop/capture/mic_choice.h"
#include "platform/audio/audio_hal.h"

namespace quorbel {

// The audio graph of one recording: a tap of the call's process (or of all
// output) and a private aggregate device clocked by the default output
// device, with the chosen microphone as a second sub-device, an IO block on
// it, started. Built again after every device change or release.
//
// Not thread-safe: its owner serialises build, stop and cleanup. Only the
// microphone's buffer index and the declared rate are read from other
// threads.
class CaptureGraph {
 public:
  static constexpr const char* uidPrefix = "com.quorbel.desktop.capture.";
  static constexpr const char* deviceName = "quorbel-capture";
  static constexpr const char* tapName = "quorbel-capture-tap";
  static constexpr int fallbackRate = 48000;

  CaptureGraph(platform::AudioHal& hal, const MicChoice& mics, CaptureReports reports,
               std::function<std::vector<std::string>()> phoneMicHolders);
  ~CaptureGraph();

  CaptureGraph(const CaptureGraph&) = delete;
  CaptureGraph& operator=(const CaptureGraph&) = delete;

  // Builds and starts the whole graph, or throws CaptureError with nothing
  // of it left behind.
  void build(const std::optional<AudioProcess>& target, bool includeMic,
             platform::AudioDeviceIOBlock block);
  // Stops the running device; its block does not run once this returns.
  void stopDevice();
  // Destroys what exists, in reverse order of creation. Does not stop.
  void cleanup();

  platform::AudioObjectID tapID() const { return tapID_; }
  platform::AudioObjectID aggID() const { return aggID_; }
  bool hasProc() const { return procID_.has_value(); }
  // The microphone's place in the input buffers; -1 without one.
  int micBufIndex() const { return micBufIndex_.load(std::memory_order_relaxed); }
  const std::string& boundOutUID() const { return boundOutUID_; }
  const std::string& boundMicUID() const { return boundMicUID_; }
  const std::optional<AudioProcess>& currentTarget() const { return currentTarget_; }
  // The rate the device declared at the last build; 0 before the first.
  int declared() const { return declared_.load(); }

  // Told, once per graph owner, that no microphone could be joined; the
  // flag says whether a phone's microphone is nearby.
  std::function<void(bool phoneNearby)> onNoMic;

 private:
  [[noreturn]] void fail(CaptureError::Case which, const std::string& message,
                         const std::string& op, const CaptureReports::Extra& extra, bool clean);
  void reportNoMic();
  platform::AudioObjectID defaultOutput() const;
  int inputBufferCount(platform::AudioObjectID device) const;
  double readRate(platform::AudioObjectID device, std::uint32_t selector,
                  std::uint32_t scope) const;

  platform::AudioHal& hal_;
  const MicChoice& mics_;
  CaptureReports reports_;
  std::function<std::vector<std::string>()> phoneMicHolders_;

  platform::AudioObjectID tapID_ = 0;
  platform::AudioObjectID aggID_ = 0;
  std::optional<platform::AudioDeviceIOProcID> procID_;
  std::atomic<int> micBufIndex_{-1};
  std::string boundOutUID_;
  std::string boundMicUID_;
  std::optional<AudioProcess> currentTarget_;
  std::atomic<int> declared_{0};
  bool noMicReported_ = false;
};

}  // namespace quorbel
