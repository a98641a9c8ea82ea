#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "desktop/capture/audio_process.h"
#include "desktop/capture/capture_result.h"
#include "quorbel/qor.h"

namespace quorbel {

// What the toasts and the answers need of the tray application's delegate:
// its recording, the decision core's watcher, and its choice push. The
// delegate implements it; everything is called on the main loop.
class AnswerShell {
 public:
  virtual ~AnswerShell() = default;

  virtual QorWatcher* watcher() const = 0;
  // The running capture, as a number no other capture of this run shares;
  // nothing when none runs.
  virtual std::optional<std::uint64_t> runningCapture() const = 0;
  virtual bool captureWasManual() const = 0;
  virtual std::optional<AudioProcess> currentTarget() const = 0;
  virtual void clearCurrentTarget() = 0;
  // The holder name of the core's current session.
  virtual std::string coreAppID() const = 0;
  virtual std::set<std::string>& askedThisRun() = 0;
  // Seconds the running capture has written to its file (0 without one).
  virtual double recordedSecs() const = 0;

  // Stops the capture without judging it; nothing when none runs.
  virtual std::optional<CaptureResult> endCapture() = 0;
  // Stops the capture and has the core's verdict decide about the file.
  virtual void finishAutoCapture(bool brokenMidCall, double callSeconds) = 0;
  // Sends every choice to the core again, then re-attaches the site tracker.
  virtual void pushChoicesToCore() = 0;
  // Sends the choices that changed since they were last sent.
  virtual void syncChoicesToCore() = 0;
};

}  // namespace quorbel
