#include "desktop/capture/capture_engine.h"

#include <chrono>
#include <limits>
#include <system_error>

namespace quorbel {

namespace p = platform;
namespace fs = std::filesystem;

namespace {

p::SerialQueue& queueOf(const CaptureEnvironment& env,
                        std::unique_ptr<p::ThreadQueue>& own) {
  if (env.drainQueue) return *env.drainQueue;
  own = std::make_unique<p::ThreadQueue>("com.quorbel.capture.drain");
  return *own;
}

}  // namespace

CaptureEngine::CaptureEngine(CaptureEnvironment env)
    : env_(std::move(env)),
      hostTicksToSeconds_(p::secondsPerHostTick(env_.hostClock->timebase())),
      queue_(queueOf(env_, ownQueue_)),
      ring_(std::make_unique<CaptureRing>(*env_.hostClock, hostTicksToSeconds_)),
      mics_(*env_.hal, *env_.lidState, env_.reports, env_.pinnedMicUID),
      graph_(*env_.hal, mics_, env_.reports, env_.phoneMicHolders),
      anchor_(*env_.outputKeepAlive, env_.reports),
      measureDeadline_(std::numeric_limits<double>::infinity()) {}

CaptureEngine::~CaptureEngine() {
  drainTimer_.cancel();
  deviceWatch_.cancel();
  // A tick that already began finishes before the state it uses goes.
  queue_.sync([] {});
  graph_.cleanup();
}

p::AudioDeviceIOBlock CaptureEngine::ioBlock() {
  return [this](const p::AudioTimeStamp& now, const p::AudioBufferList& input,
                const p::AudioTimeStamp& inputTime) {
    ring_->handleInput(input, inputTime, graph_.micBufIndex(), &now);
  };
}

double CaptureEngine::hostNow() const {
  return static_cast<double>(env_.hostClock->hostTime()) * hostTicksToSeconds_;
}

double CaptureEngine::wallSecondsAt(double hostSeconds) const {
  const double wallNow = std::chrono::duration<double>(env_.clock->now().time_since_epoch()).count();
  return wallNow - (hostNow() - hostSeconds);
}

void CaptureEngine::publishBound() {
  bound_.set({graph_.boundOutUID(), graph_.boundMicUID(), true});
}

void CaptureEngine::unbind() {
  bound_.with([](Bound& b) { b.live = false; });
}

void CaptureEngine::resetMeasure() {
  probe_.reset();
  inputRate_ = 0;
  measureDeadline_ = hostNow() + measureWindow;
}

void CaptureEngine::crumb(const std::string& text, const CaptureReports::Extra& data) {
  env_.reports.crumb(text, "capture", data);
}

void CaptureEngine::setOnNoMic(std::function<void(bool)> callback) {
  graph_.onNoMic = std::move(callback);
}

void CaptureEngine::setPaused(bool on) {
  ring_->with([on](RingState& s) { s.paused = on; });
}
void CaptureEngine::setHeld(bool on) {
  ring_->with([on](RingState& s) { s.held = on; });
}
void CaptureEngine::setMuted(bool on) {
  ring_->with([on](RingState& s) { s.muted = on; });
}

bool CaptureEngine::deviceReleased() {
  std::lock_guard lock(rebuildLock_);
  return writer_ && !stopping_ && graph_.aggID() == 0;
}

double CaptureEngine::writtenSeconds() {
  std::lock_guard lock(rebuildLock_);
  return writer_ ? writer_->seconds() : 0.0;
}

int CaptureEngine::rebuilds() {
  std::lock_guard lock(rebuildLock_);
  return rebuilds_;
}

void CaptureEngine::start(const std::optional<AudioProcess>& target, const fs::path& outputURL,
                          bool includeMic) {
  if (writer_ || finished_) return;
  wantsMic_ = includeMic;
  graph_.build(target, includeMic, ioBlock());
  publishBound();

  const fs::path part = env_.store->partialURL(outputURL);
  // Another copy of the application running beside this one must never take
  // the file for one a crash left behind.
  hold_ = FileHold::create(part);
  if (!hold_) {
    env_.reports.warn("файл записи не удалось пометить занятым", "capture.hold",
                      {{"файл", part.filename().string()}});
  }
  try {
    writer_ = std::make_unique<AacWriter>(part, env_.reports);
  } catch (const std::exception& error) {
    if (hold_) {
      // The empty file made for the writer goes with it.
      std::error_code ignored;
      fs::remove(part, ignored);
      hold_.reset();
    }
    env_.reports.error(error, "capture.writer_create", {{"файл", part.filename().string()}});
    graph_.stopDevice();
    graph_.cleanup();
    throw CaptureError(CaptureError::Case::writerCreateFailed);
  }
  finalURL_ = outputURL;
  partURL_ = part;

  resetMeasure();
  drainTimer_ = queue_.repeating(drainInterval, [this] { drain(); });
  anchor_.start();
  deadWatch_ = capture::DeadCaptureWatch(hostNow());
  startDeviceWatch();
}

std::optional<CaptureResult> CaptureEngine::stop(bool intoQueue) {
  if (finished_) return result_;
  finished_ = true;

  deviceWatch_.cancel();
  {
    std::lock_guard lock(rebuildLock_);
    stopping_ = true;
    anchor_.stop();
    graph_.stopDevice();
    // The last cycle may have been set aside while a drain held the ring.
    ring_->ioStopped();
  }
  drainTimer_.cancel();
  queue_.sync([this] {
    if (inputRate_ == 0) inputRate_ = graph_.declared();
    drain();
  });

  double seconds = 0;
  bool writeFailed = false;
  if (writer_) {
    writer_->close();
    seconds = writer_->seconds();
    writeFailed = writer_->failed();
  }
  const RingState state = ring_->snapshot();
  const double lostSeconds =
      inputRate_ > 0 ? static_cast<double>(state.droppedFrames) / inputRate_ : 0.0;
  if (state.droppedFrames > 0) {
    // The encoder fell behind by more than the writer's bound and the ring
    // both: the file has a gap there. What was written stays a recording.
    env_.reports.warn("запись не успевала сохраняться: часть звука потеряна", "capture.audio_lost",
                      {{"потеряно_мс", static_cast<std::int64_t>(lostSeconds * 1000)},
                       {"секунд", static_cast<std::int64_t>(seconds)},
                       {"частота_входа", inputRate_}});
  }
  // A target the server names no process for is one connection of its
  // program, the one that holds the microphone, say: what the program plays
  // over its others cannot be joined to the tap. When nothing of it was
  // heard, the call's far side is missing from the file.
  const auto& target = graph_.currentTarget();
  const bool farSideUnfound = target && target->pid <= 0 && !(state.sysMax > heardPeak);
  if (farSideUnfound) {
    env_.reports.warn("звук собеседника не найден: в записи только микрофон", "capture.far_side_unfound",
                      {{"приложение", target->bundleID},
                       {"секунд", static_cast<std::int64_t>(seconds)}});
  }
  graph_.cleanup();
  if (!finalURL_ || !partURL_) return std::nullopt;

  fs::path outputURL = *partURL_;
  if (intoQueue) {
    std::error_code ignored;
    fs::remove(*finalURL_, ignored);
    std::error_code moveError;
    fs::rename(*partURL_, *finalURL_, moveError);
    if (!moveError) {
      outputURL = *finalURL_;
      if (finalURL_->parent_path() == env_.store->directory()) {
        env_.notifications->post(qorQueueChanged);
      }
    } else {
      env_.reports.warn("запись не переехала в очередь отправки", "capture.finalize",
                        {{"файл", partURL_->filename().string()},
                         {"секунд", static_cast<std::int64_t>(seconds)}});
    }
  }

  CaptureResult result;
  result.seconds = seconds;
  result.micMax = state.micMax;
  result.sysMax = state.sysMax;
  result.sampleRate = inputRate_;
  result.ownSilenceSec = ownVoice_.longestSilenceSec;
  result.rebuilds = rebuilds_;
  result.micPeakAfterRebuild = ring_->snapshot().micSinceRebuild;
  result.micTrack = graph_.micBufIndex();
  result.outputURL = outputURL;
  result.writeFailed = writeFailed;
  result.hardwareFrames = state.hardwareFrames;
  result.recordedFrames = state.framesIn;
  result.lostSeconds = lostSeconds;
  result.firstFrameAt = firstFrameAt_.value_or(0);
  if (firstFrameAt_ && inputRate_ > 0 && state.lastHostSeconds > 0) {
    // The last cycle accepted ends as many frames after its start as came
    // in since.
    const double framesSince = static_cast<double>(state.framesIn - state.framesAtLastHost);
    result.lastFrameAt = wallSecondsAt(state.lastHostSeconds + framesSince / inputRate_);
  }
  result.farSideUnfound = farSideUnfound;
  result.talk = talk_;
  result.hold = hold_;
  hold_.reset();
  result_ = result;
  return result_;
}

void CaptureEngine::suspendDevice() {
  std::lock_guard lock(rebuildLock_);
  if (!writer_ || stopping_ || graph_.aggID() == 0) return;
  deviceWatch_.cancel();
  graph_.stopDevice();
  ring_->ioStopped();
  // The drain queue never waits for this lock: a rebuild that finds it
  // taken skips its tick, so waiting for the queue here is safe.
  queue_.sync([this] {
    if (inputRate_ == 0) inputRate_ = graph_.declared();
    drain();
    qor_talk_pause(talk_->ptr);
  });
  graph_.cleanup();
  unbind();
  released_ = true;
  crumb("устройство отпущено, файл ждёт склейки");
}

void CaptureEngine::resumeDevice() {
  std::lock_guard lock(rebuildLock_);
  // The process the recording began with went with the server that listed
  // it: only a resume that names the new server's may rebuild.
  if (lostWithServer_ && graph_.currentTarget()) return;
  const auto target = graph_.currentTarget();
  resumeOn(target);
}

void CaptureEngine::resumeDevice(const std::optional<AudioProcess>& target) {
  std::lock_guard lock(rebuildLock_);
  // The server may have gone and come back since the drain queue last
  // looked: a graph of the old one is no graph to stay on.
  dropGraphGoneWithServer(false);
  resumeOn(target);
}

bool CaptureEngine::deviceLostWithServer() {
  std::lock_guard lock(rebuildLock_);
  return lostWithServer_;
}

void CaptureEngine::resumeOn(const std::optional<AudioProcess>& target) {
  if (!writer_ || stopping_ || graph_.aggID() != 0) return;
  try {
    graph_.build(target, wantsMic_, ioBlock());
  } catch (const CaptureError& error) {
    // Right after a server restart the resumes of a few polls may come
    // before its devices do: one report says it.
    if (!resumeFailureReported_) {
      env_.reports.error(error, "capture.resume", {{"выход", graph_.boundOutUID()}});
    }
    resumeFailureReported_ = lostWithServer_;
    return;
  }
  publishBound();
  queue_.sync([this] {
    resetMeasure();
    deadWatch_ = capture::DeadCaptureWatch(hostNow());
  });
  rebuilds_ += 1;
  ring_->with([](RingState& s) {
    s.micSinceRebuild = 0;
    s.sysSinceRebuild = 0;
  });
  anchor_.start();
  startDeviceWatch();
  released_ = false;
  lostWithServer_ = false;
  resumeFailureReported_ = false;
  crumb("устройство поднято, пишем в тот же файл", {{"пересборок", rebuilds_}});
}

bool CaptureEngine::dropGraphGoneWithServer(bool onDrainQueue) {
  const p::AudioObjectID aggregate = graph_.aggID();
  if (!writer_ || stopping_ || aggregate == 0) return false;
  std::optional<std::string> uid;
  const p::OSStatus read = env_.hal->getPropertyString(
      aggregate, {p::selector::deviceUID, p::scope::global, p::kElementMain}, uid);
  if (read != p::status::badObject) return false;
  deviceWatch_.cancel();
  graph_.stopDevice();
  ring_->ioStopped();
  auto drainRest = [this] {
    if (inputRate_ == 0) inputRate_ = graph_.declared();
    drain();
  };
  if (onDrainQueue) {
    drainRest();
  } else {
    queue_.sync(drainRest);
  }
  graph_.cleanup();
  unbind();
  released_ = true;
  lostWithServer_ = true;
  // Not a stall and not another application's doing: the server went away
  // and took our device with it. The file waits for the call's holder on
  // the server that answers now.
  env_.reports.warn("аудио-сервер пропал вместе с устройством записи, ждём держателя на новом",
                    "capture.server_lost", {{"секунд", writer_->framesFlag() / AacWriter::kFileRate}});
  return true;
}

void CaptureEngine::rebuildDevice() {
  std::unique_lock lock(rebuildLock_, std::try_to_lock);
  // Busy: a suspend, resume or stop holds it and may be waiting for this
  // queue. Skip; a later tick tries again if the devices still differ.
  if (!lock.owns_lock()) return;
  if (!writer_ || stopping_ || released_) return;
  graph_.stopDevice();
  // The call goes on while the new device is made: the file keeps its time.
  ring_->bridgeNextGap();
  if (inputRate_ == 0) inputRate_ = graph_.declared();
  drain();
  graph_.cleanup();
  unbind();
  try {
    const auto target = graph_.currentTarget();
    graph_.build(target, wantsMic_, ioBlock());
  } catch (const CaptureError& error) {
    env_.reports.error(error, "capture.rebuild", {{"выход", graph_.boundOutUID()}});
    return;
  }
  publishBound();
  resetMeasure();
  rebuilds_ += 1;
  ring_->with([](RingState& s) {
    s.micSinceRebuild = 0;
    s.sysSinceRebuild = 0;
  });
  anchor_.start();
  crumb("захват пересобран на новом устройстве", {{"дорожка_микрофона", graph_.micBufIndex()},
                                                  {"пересборок", rebuilds_},
                                                  {"назвало_частоту", graph_.declared()}});
}

}  // namespace quorbel
