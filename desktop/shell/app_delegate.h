#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/capture/audio_process.h"
#include "desktop/capture/capture_result.h"
#include "desktop/detection/answer_shell.h"
#include "desktop/detection/choice_push.h"
#include "desktop/shell/shell_services.h"
#include "desktop/shell/shell_ui.h"
#include "platform/runloop/scheduler.h"
#include "quorbel/qor.h"

namespace quorbel {

class RecordingAlerts;

// The application's copy of the core's metadata of the current call.
struct CoreMeta {
  std::int32_t judge = -1;
  std::int32_t siteKind = -1;
  std::int32_t source = -1;
  std::optional<std::string> site;

  static CoreMeta of(const QorWatcher* watcher);
};

// The one object the running tray application lives in: it owns the
// decision core's watcher, the poll timer and the one capture engine of the
// recording that runs, turns the core's events into recordings, judges
// finished ones, and keeps the interface, the core and the services in step.
// Everything runs on the main loop. The toasts and the answers to the
// questions act on it through `AnswerShell`.
class AppDelegate final : public ShellActions, public AnswerShell {
 public:
  static constexpr double kPollInterval = 0.7;
  // At rest, where the audio server tells of its changes: a look now and
  // then in case a change went untold.
  static constexpr double kRestPollInterval = 10;
  static constexpr double kHeartbeatInterval = 3600;
  static constexpr double kAutoRetryLadder[4] = {60, 300, 900, 1800};

  AppDelegate(ShellServices services, RecordingAlerts& alerts);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The launch sequence; run once, from the loop.
  void applicationDidFinishLaunching();
  // Closes a running recording and leaves the last breadcrumb.
  void applicationWillTerminate();

  // ---- ShellActions ----
  ShellState shellState() const override;
  void startRecording() override;
  void stopRecording() override;
  void togglePause() override;
  void toggleMuteMyTrack() override;
  void toggleAuto() override;
  void quit() override;

  // Asked by `quit`: ends the loop (the termination path runs after it).
  std::function<void()> requestQuit;

  // A second start asked for the icon, with its build text.
  void reveal(const std::string& build);

  // ---- the poll and the core ----
  void poll();
  void applyAutoMode();
  void syncChoicesToCore() override;
  void pushChoicesToCore() override;
  static std::string friendlyAppName(const std::string& id) { return quorbel::friendlyAppName(id); }

  // ---- starting and finishing ----
  bool beginCapture(const std::optional<AudioProcess>& target, bool interactive);
  std::optional<CaptureResult> endCapture() override;
  void finishAutoCapture(bool brokenMidCall, double callSeconds) override;

  // ---- AnswerShell ----
  std::optional<std::uint64_t> runningCapture() const override {
    return engine_ ? std::optional<std::uint64_t>(captureSerial_) : std::nullopt;
  }
  bool captureWasManual() const override { return captureWasManual_; }
  std::optional<AudioProcess> currentTarget() const override { return currentTarget_; }
  void clearCurrentTarget() override { currentTarget_.reset(); }
  std::string coreAppID() const override { return coreAppID_; }
  std::set<std::string>& askedThisRun() override { return askedThisRun_; }
  // Seconds the running capture has written to its file.
  double recordedSecs() const override;

  // ---- sleep and wake ----
  void closeRecordingBeforeSleep();
  void resumeRecordingAfterWake();

  // Read by tests and the interface.
  bool capturing() const { return engine_ != nullptr; }
  CaptureEngine* engine() const { return engine_.get(); }
  std::optional<double> autoRetryAt() const { return autoRetryAt_; }
  int autoRetryStep() const { return autoRetryStep_; }
  bool pollTimerRunning() const { return pollTimer_.isValid() && !pollTimer_.isCancelled(); }
  // Polling only now and then, until the audio server tells of a change.
  bool pollResting() const { return resting_ && pollTimerRunning(); }
  QorWatcher* watcher() const override { return watcher_; }
  bool resumeAfterWake() const { return resumeAfterWake_; }

  static std::string buildStamp(const std::string& version, const std::string& build,
                                std::optional<std::chrono::system_clock::time_point> builtAt);
  std::string buildText() const;

 private:
  // Launch steps and handlers.
  void observeSystemEvents();
  void launchTask(int queued);
  void modeChanged();
  void iconSettingChanged();
  void loginChanged(bool loggedIn);
  void queueChanged();
  void refreshIcon();
  void startHeartbeat();

  // Poll helpers.
  void pollTurn();
  void startPolling(double interval);
  // Something the poll would see happened outside it: polled at the usual
  // pace again.
  void keepWatching();
  void listenToAudio();
  void audioChanged();
  bool atRest() const;
  bool waitingForHolder() const;
  QorEvent observeCore(double now, const std::optional<std::string>& holder, bool rawOutput);
  void noteDeniedHolder(const std::string& name, double now);
  bool askAboutUnknownAppIfNeeded();
  void noteSilentStartRefusal(const std::optional<std::string>& holder, bool recording,
                              bool rawOutput, double now);
  CoreMeta noteCoreStart(const std::string& appID, bool rawOutput);
  bool readRunningOutput(const AudioProcess& proc) const;
  // Whether the audio server still lists the process.
  bool processListed(const AudioProcess& proc) const;
  // Follows the call's holder to the process the server lists now, when the
  // one the recording began with is no longer listed (a server restart).
  void followHolder(const std::optional<ShellHolder>& candidate);
  // Brings a released device back, on the followed process once the server
  // lists it.
  void resumeCapture();
  void scheduleRetry(double now);

  // Verdict helpers.
  void reportVerdict(const CaptureResult& result, const QorVerdict& verdict, const CoreMeta& meta);
  void parkNotCall(const CaptureResult& result, const CoreMeta& meta);
  // A recording the user started whose file could not be written: moved to
  // the broken folder (kept on disk, never sent), reported and alerted.
  void keepBrokenManualRecording(const std::filesystem::path& url);
  void finishBrokenCapture(const CaptureResult& result, std::int32_t verdict, bool brokenMidCall,
                           double callSeconds);
  void warnIfOwnVoiceMissing(const CaptureResult& result);
  void closeForSystem(const char* message, const char* op);
  // Stops the running capture; `intoQueue` false leaves its file in
  // partial/ for the verdict to place.
  std::optional<CaptureResult> closeCapture(bool intoQueue);

  ShellServices s_;
  RecordingAlerts& alerts_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // The delegate's fields.
  std::unique_ptr<CaptureEngine> engine_;
  std::shared_ptr<void> recordingMark_;  // while engine_ records
  std::optional<AudioProcess> currentTarget_;
  std::string coreAppID_;
  std::set<std::string> askedThisRun_;
  QorWatcher* watcher_ = nullptr;
  struct Crumbs {
    double at = 0;
    int count = 0;
  };
  std::map<std::string, Crumbs> deniedCrumbs_;
  std::map<std::string, Crumbs> refusalCrumbs_;
  struct SilentSince {
    std::string app;
    double at = 0;
  };
  std::optional<SilentSince> silentRefusalSince_;
  platform::TimerHandle pollTimer_;
  // The audio server tells of changes to who holds the microphone.
  bool audioTells_ = false;
  bool listeningToAudio_ = false;
  bool resting_ = false;
  // Someone the server lists holds the microphone but may not be recorded.
  bool deniedHolder_ = false;
  platform::TimerHandle heartbeatTimer_;
  bool iconSignedOut_ = false;
  int pendingCount_ = 0;
  int refusedCount_ = 0;
  bool captureWasManual_ = false;
  // A piece of a call was salvaged from the last run's crash at this start,
  // and the microphone's holder has held it ever since: the call it belonged
  // to may still be going on.
  bool callCarriedOverCrash_ = false;
  // The running automatic capture records the rest of a call whose earlier
  // piece was salvaged after a crash: it is kept as that piece was, however
  // short.
  bool captureContinuesCall_ = false;
  // The call going on was left to another copy that records it.
  bool callLeftToOther_ = false;
  bool deviceReleased_ = false;
  // The holder of the microphone at the last poll, and the one whose call
  // the user stopped recording: that call is not recorded again while the
  // same holder keeps the microphone.
  std::optional<std::string> lastHolder_;
  std::optional<std::string> stoppedCallHolder_;
  bool resumeAfterWake_ = false;
  std::optional<double> autoRetryAt_;
  int autoRetryStep_ = 0;
  double lastRetryProbeAt_ = -1'000'000'000;
  std::vector<std::shared_ptr<void>> cancellables_;
  std::optional<std::string> startSite_;
  // What the core was last sent of the choices.
  ChoicePush pushed_;
  // Numbers the captures of this run, so that an answer meant for one never
  // acts on a later one.
  std::uint64_t captureSerial_ = 0;
  bool launched_ = false;
};

}  // namespace quorbel
