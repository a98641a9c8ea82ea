#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_core/capture_watches.h"
#include "capture_core/level_frames.h"
#include "capture_core/sample_rate_probe.h"
#include "desktop/capture/aac_writer.h"
#include "desktop/capture/audio_process.h"
#include "desktop/capture/capture_environment.h"
#include "desktop/capture/capture_error.h"
#include "desktop/capture/capture_graph.h"
#include "desktop/capture/capture_result.h"
#include "desktop/capture/file_hold.h"
#include "desktop/capture/capture_ring.h"
#include "desktop/capture/mic_choice.h"
#include "desktop/capture/silence_anchor.h"
#include "platform/runloop/locked.h"
#include "platform/runloop/thread_queue.h"

namespace quorbel {

// Records one call: the call's audio and the user's microphone through a
// capture graph into a ring, drained every 30 ms into the level meters, the
// talk meter and the AAC writer. Follows device changes with rebuilds,
// releases and re-raises its device when the call's holder goes and comes
// back, and on stop moves the file from partial/ into the queue.
//
// start, stop, suspendDevice and resumeDevice belong to the main thread;
// the drain, the device watch and rebuilds run on the drain queue; the ring
// is written on the audio server's IO thread.
class CaptureEngine {
 public:
  static constexpr double drainInterval = 0.030;
  static constexpr double watchInterval = 1.0;
  static constexpr double measureWindow = 3.0;
  static constexpr double rebuildSpacing = 2.0;
  static constexpr double levelLogInterval = 30.0;

  explicit CaptureEngine(CaptureEnvironment env = CaptureEnvironment::standard());
  ~CaptureEngine();

  CaptureEngine(const CaptureEngine&) = delete;
  CaptureEngine& operator=(const CaptureEngine&) = delete;

  // Throws CaptureError; a failed start leaves no graph and no file.
  void start(const std::optional<AudioProcess>& target, const std::filesystem::path& outputURL,
             bool includeMic);
  // Absent when the engine never got as far as a writer. Calling it again
  // gives the first answer and touches nothing. With `intoQueue` false the
  // finished file stays in partial/ (the result names it there): a recording
  // still to be judged is not for the uploader to see yet.
  std::optional<CaptureResult> stop(bool intoQueue = true);
  void suspendDevice();
  void resumeDevice();
  // Resumes on `target` as the audio server lists it now. After the server
  // lost every object of ours (it restarted, say) the plain resume waits for
  // this: the process the recording began with is not the new server's.
  void resumeDevice(const std::optional<AudioProcess>& target);
  // The audio server no longer has our device; the recording waits, with
  // its file, for a resume on a target it lists now.
  bool deviceLostWithServer();

  // The shell's flags.
  void setPaused(bool on);
  void setHeld(bool on);
  void setMuted(bool on);
  RingState ringState() const { return ring_->snapshot(); }

  // Seconds in the file so far, once the writer has taken every chunk
  // handed to it; 0 before a writer exists.
  double writtenSeconds();

  // Recording with no device: released by a suspend or lost in a rebuild.
  bool deviceReleased();
  // The writer's flags for the shell's poll, read without waiting for the
  // writer's queue; false and 0 without a writer. Main thread.
  bool hasWriter() const { return writer_ != nullptr; }
  bool writerBroken() const { return writer_ && writer_->brokenFlag(); }
  std::int64_t writtenFrames() const { return writer_ ? writer_->framesFlag() : 0; }
  int rebuilds();
  // Whether the silence anchor's output engine exists and runs.
  bool anchorRunning() const { return anchor_.isRunning(); }

  // Installed by the shell before start. The stall callback runs on the
  // drain queue; the no-microphone one on whatever thread built the graph.
  std::function<void()> onCaptureStalled;
  void setOnNoMic(std::function<void(bool phoneNearby)> callback);

 private:
  struct Bound {
    std::string outUID;
    std::string micUID;
    bool live = false;  // our aggregate runs on these devices now
  };

  platform::AudioDeviceIOBlock ioBlock();
  double hostNow() const;
  // A host time (seconds) on the wall clock (seconds since the epoch).
  double wallSecondsAt(double hostSeconds) const;
  void publishBound();
  void unbind();
  void resetMeasure();
  void crumb(const std::string& text, const CaptureReports::Extra& data = CaptureReports::Extra::object());

  // Drain queue.
  void drain();
  void updateInputRate(std::int64_t framesIn, double at);
  void logLevels(platform::AudioObjectID outID, platform::AudioObjectID micID);
  void rebuildDevice();
  void startDeviceWatch();
  void checkDevices();
  // Lets go of a graph whose device the server no longer has; true when it
  // did. Callers hold rebuildLock_.
  bool dropGraphGoneWithServer(bool onDrainQueue);
  void resumeOn(const std::optional<AudioProcess>& target);
  void checkAlive(const Bound& bound);
  void watchPhoneMic(const Bound& bound);

  CaptureEnvironment env_;
  const double hostTicksToSeconds_;
  std::unique_ptr<platform::ThreadQueue> ownQueue_;
  platform::SerialQueue& queue_;
  std::unique_ptr<CaptureRing> ring_;
  MicChoice mics_;
  CaptureGraph graph_;
  SilenceAnchor anchor_;
  std::shared_ptr<TalkMeter> talk_ = std::make_shared<TalkMeter>();

  // Serialises the device-changing operations; never held while the ring's
  // lock is not the innermost.
  std::mutex rebuildLock_;
  bool wantsMic_ = true;
  bool released_ = false;  // by suspendDevice, or with the server
  bool lostWithServer_ = false;
  bool resumeFailureReported_ = false;
  bool stopping_ = false;
  int rebuilds_ = 0;
  platform::Locked<Bound> bound_;

  // Held from the file's creation until the result lets it go.
  std::shared_ptr<const FileHold> hold_;
  std::unique_ptr<AacWriter> writer_;
  std::optional<std::filesystem::path> finalURL_;
  std::optional<std::filesystem::path> partURL_;
  bool finished_ = false;
  std::optional<CaptureResult> result_;

  platform::TimerHandle drainTimer_;
  platform::TimerHandle deviceWatch_;

  // Drain queue only (and main before the timers exist or after they stop).
  int inputRate_ = 0;
  std::int64_t lastFramesIn_ = 0;
  // When the file's first frame was heard, in seconds since the epoch:
  // known at the first drain that writes.
  std::optional<double> firstFrameAt_;
  capture::SampleRateProbe probe_{0.2, 2};
  double measureDeadline_;
  capture::LevelFrames levels_;
  capture::OwnVoiceWatch ownVoice_;
  capture::DeadCaptureWatch deadWatch_;
  capture::PhoneMicWatch phoneWatch_;
  std::vector<std::string> phoneHolders_;
  // Intervals run on the monotonic clock: a wall clock set back or forward
  // neither stops rebuilds nor bunches them up.
  std::optional<double> levelLogAt_;
  std::optional<double> lastRebuild_;
  std::vector<float> pending_;
};

}  // namespace quorbel
