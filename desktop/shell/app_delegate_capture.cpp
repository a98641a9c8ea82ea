// Starting and finishing recordings, the core's verdict, pause and mute.
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "desktop/capture/capture_engine.h"
#include "desktop/capture/capture_error.h"
#include "desktop/capture/recordings_store.h"
#include "desktop/detection/browser_names.h"
#include "desktop/services/account.h"
#include "desktop/services/app_settings.h"
#include "desktop/services/loc.h"
#include "desktop/services/telemetry.h"
#include "desktop/shell/app_delegate.h"
#include "desktop/shell/recording_alerts.h"
#include "desktop/shell/shell_log.h"
#include "platform/defaults/user_defaults.h"
#include "platform/ids/uuid_text.h"

namespace quorbel {

namespace {

constexpr float kHeard = heardPeak;

std::string verdictName(std::int32_t verdict) {
  switch (verdict) {
    case 0: return "keep";
    case 1: return "too_short";
    case 2: return "silent";
    case 3: return "not_a_call";
    default: return "?";
  }
}

std::string sourceKind(const std::string& bundleID) {
  if (qor_is_browser(bundleID.c_str())) return "browser";
  switch (qor_app_kind(bundleID.c_str())) {
    case 1: return "call";
    case 3: return "messenger";
    default: return "unknown";
  }
}

std::int64_t whole(double seconds) { return static_cast<std::int64_t>(seconds); }

}  // namespace

bool AppDelegate::beginCapture(const std::optional<AudioProcess>& target, bool interactive) {
  if (engine_) return false;
  if (!s_.account.ready()) return false;
  if (s_.audioServerAnswers && !s_.audioServerAnswers()) {
    Telemetry::crumb("запись не начата: нет звукового сервера", "capture.gate", Telemetry::Level::warning,
                     {{"ручной_старт", interactive}});
    if (interactive) s_.ui.alert(Loc::string("audio.noServerTitle"), Loc::string("audio.noServerBody"));
    return false;
  }
  if (!s_.account.isLoggedIn.get()) {
    Telemetry::event("запись не начата: нет входа", "capture.gate", std::nullopt,
                     {{"ручной_старт", interactive}});
    if (interactive) {
      s_.ui.openLogin();
    } else {
      alerts_.report(RecordingProblem::of(RecordingProblem::Kind::needLogin));
      shellLog("skip record: не залогинен");
    }
    return false;
  }
  const auto gate = s_.store.canRecord();
  if (!gate.ok) {
    Telemetry::warn("запись не начата: нет места под неё", "capture.gate", std::nullopt,
                    {{"причина", gate.reason}, {"ручной_старт", interactive}});
    if (interactive) {
      s_.ui.alert(Loc::string("alert.recordNotStarted"), gate.reason);
    } else {
      alerts_.report(RecordingProblem::notStarted(gate.reason));
      shellLog("skip record: " + gate.reason);
    }
    return false;
  }

  const std::filesystem::path url =
      s_.store.directory() / ("rec-" + platform::newUuidText() + ".m4a");
  auto engine = s_.makeEngine();
  std::weak_ptr<bool> alive = alive_;
  platform::MainLoop& main = s_.main;
  engine->onCaptureStalled = [this, alive, &main] {
    main.post([this, alive] {
      if (alive.lock() && engine_) alerts_.report(RecordingProblem::of(RecordingProblem::Kind::captureSilent));
    });
  };
  engine->setOnNoMic([this, alive, &main](bool phoneNearby) {
    main.post([this, alive, phoneNearby] {
      if (!alive.lock() || !engine_) return;
      Telemetry::crumb("показали «микрофон не выбран автоматически»", "ui", Telemetry::Level::info,
                       {{"телефон_рядом", phoneNearby}});
      SystemNotice::post(Loc::string("alert.noMic"),
                         Loc::string(phoneNearby ? "alert.noMicPhoneBody" : "alert.noMicBody"),
                         {{"pickMic", "1"}});
    });
  });
  try {
    engine->start(target, url, true);
  } catch (const std::exception& error) {
    Telemetry::error(error, "capture.start",
                     {{"приложение", target ? target->bundleID : std::string("весь звук")},
                      {"ручной_старт", interactive}});
    if (interactive) {
      // The error's own text is for the log; the user gets theirs.
      s_.ui.alert(Loc::string("alert.captureFailed"), Loc::string("alert.captureFailedBody"));
    } else {
      alerts_.report(RecordingProblem::of(RecordingProblem::Kind::captureFailed));
    }
    return false;
  }

  engine_ = std::move(engine);
  keepWatching();
  if (s_.markRecording) recordingMark_ = s_.markRecording();
  ++captureSerial_;
  captureWasManual_ = interactive;
  autoRetryAt_.reset();
  alerts_.clear();
  s_.ui.setIcon(true, false);
  s_.ui.populate();
  Telemetry::crumb("запись начата", "capture", Telemetry::Level::info,
                   {{"приложение", target ? target->bundleID : std::string("весь звук")},
                    {"ручной_старт", interactive},
                    {"файл", url.filename().string()}});
  shellLog("запись начата: " + url.filename().string());

  captureContinuesCall_ = false;
  if (target) {
    const std::string name = s_.detection.callDisplayName
                                 ? s_.detection.callDisplayName(target->bundleID, target->pid, startSite_)
                                 : std::string();
    startSite_.reset();
    s_.store.writeName(name, url);
    const auto startedAt = s_.clock.now();
    if (s_.resolveCalendar) s_.resolveCalendar(url, sourceKind(target->bundleID), target->bundleID, startedAt);
    Telemetry::crumb(name.empty() ? "имя созвона не определилось" : "имя созвона определено", "capture",
                     name.empty() ? Telemetry::Level::warning : Telemetry::Level::info,
                     {{"bundle", target->bundleID}, {"имя", name.substr(0, 60)}});
  }
  return true;
}

void AppDelegate::startRecording() {
  Telemetry::crumb("нажал «Записать»", "user");
  if (s_.copyThatRecords) {
    if (const auto recorder = s_.copyThatRecords()) {
      // The other copy records the calls of this data folder: a recording
      // here would be a second one of the same call.
      shellLog("ручная запись не начата: записи ведёт другая копия программы (" + std::to_string(*recorder) +
               ")");
      s_.ui.alert(Loc::string("single.otherCopyTitle"),
                  Loc::format(Loc::string("single.otherCopyRecords"), {std::to_string(*recorder)}));
      return;
    }
  }
  if (beginCapture(std::nullopt, true)) currentTarget_.reset();
}

std::optional<CaptureResult> AppDelegate::endCapture() { return closeCapture(true); }

std::optional<CaptureResult> AppDelegate::closeCapture(bool intoQueue) {
  std::optional<CaptureResult> result;
  if (engine_) {
    result = engine_->stop(intoQueue);
    engine_.reset();
  }
  recordingMark_.reset();
  if (result && result->firstFrameAt > 0) {
    char line[160];
    std::snprintf(line, sizeof(line), "запись: первый кадр файла услышан в %.3f, последний в %.3f",
                  result->firstFrameAt, result->lastFrameAt);
    shellLog(line);
  }
  if (result && result->lostSeconds >= 0.5) {
    // The recording is kept, with a gap where the machine could not keep up.
    SystemNotice::post(Loc::string("alert.audioLostTitle"),
                       Loc::format(Loc::string("alert.audioLostBody"),
                                   {static_cast<std::int64_t>(std::lround(result->lostSeconds))}),
                       {});
  }
  if (result && result->farSideUnfound) {
    // Whatever the verdict makes of it, the user learns why the other side
    // is missing and how to record such a call whole.
    const char* body = s_.ui.trayHostMissing() ? "alert.farSideUnfoundWindowBody" : "alert.farSideUnfoundBody";
    SystemNotice::post(Loc::string("alert.farSideUnfoundTitle"),
                       Loc::format(Loc::string(body), {Loc::string("menu.recordAll")}), {});
  }
  // The core followed whatever call ran beside the user's own recording
  // without acting on it, and goes on following it: a call that ends and a
  // new one are told apart as always.
  captureWasManual_ = false;
  captureContinuesCall_ = false;
  deviceReleased_ = false;
  s_.ui.setIcon(false, false);
  s_.ui.populate();
  return result;
}

void AppDelegate::finishAutoCapture(bool brokenMidCall, double callSeconds) {
  const bool continuesCall = captureContinuesCall_;
  // The file waits in partial/ until its verdict is carried out: a flush
  // running meanwhile never sees a recording about to be held or deleted.
  const auto result = closeCapture(false);
  if (!result) return;
  if (!result->writeFailed) autoRetryStep_ = 0;
  const CoreMeta meta = CoreMeta::of(watcher_);
  const QorVerdict verdict =
      qor_decide_session(meta.judge, result->micMax > kHeard, result->sysMax > kHeard,
                         result->talk ? result->talk->ptr : nullptr, result->seconds);
  if (verdict.fell_back) {
    Telemetry::warn("кадров уровня нет или меньше половины: судили по-старому", "talk.no_frames",
                    std::nullopt,
                    {{"ожидалось", whole(result->seconds / 0.05)},
                     {"получено", verdict.frames},
                     {"секунд", whole(result->seconds)},
                     {"платформа", "linux"}});
  }
  // The rest of a call whose first piece a crash cut off and the next start
  // salvaged unjudged is kept as that piece was: only the fragment the crash
  // interrupted may be lost, never the end of the call.
  const bool keptAsContinuation = continuesCall && (verdict.verdict == 1 || verdict.verdict == 2);
  if (result->writeFailed) {
    finishBrokenCapture(*result, keptAsContinuation ? 0 : verdict.verdict, brokenMidCall, callSeconds);
    return;
  }
  reportVerdict(*result, verdict, meta);
  if (keptAsContinuation) {
    Telemetry::event("продолжение созвона после сбоя оставлено без суда", "capture.crash_tail_kept",
                     std::nullopt,
                     {{"секунд", whole(result->seconds)}, {"причина", verdictName(verdict.verdict)}});
  }
  switch (keptAsContinuation ? 0 : verdict.verdict) {
    case 3:
      parkNotCall(*result, meta);
      break;
    case 0:
      s_.store.admit(result->outputURL);
      if (s_.upload.flushQueue) {
        std::weak_ptr<bool> alive = alive_;
        s_.main.post([this, alive] {
          if (alive.lock()) s_.upload.flushQueue();
        });
      }
      break;
    default:
      if (std::max(callSeconds, result->seconds) >= 300) {
        alerts_.report(RecordingProblem::of(RecordingProblem::Kind::noAudio));
      }
      s_.store.discard(result->outputURL);
      break;
  }
}

void AppDelegate::reportVerdict(const CaptureResult& result, const QorVerdict& verdict,
                                const CoreMeta& meta) {
  char line[160];
  std::snprintf(line, sizeof(line), "auto stop: sec=%.1f micMax=%.3f sysMax=%.3f verdict=%d",
                result.seconds, static_cast<double>(result.micMax), static_cast<double>(result.sysMax),
                verdict.verdict);
  shellLog(line);
  s_.defaults.setBool("lastSysAudioSeen", result.sysMax > kHeard);
  using Counter = Telemetry::Stats::Counter;
  if (verdict.verdict == 0) {
    Telemetry::Stats::bump(Counter::recordingsKept);
  } else {
    Telemetry::Stats::bump(Counter::recordingsDropped);
    if (verdict.verdict == 3) Telemetry::Stats::bump(Counter::notCall);
  }
  nlohmann::json extra = nlohmann::json::object();
  extra["секунд"] = whole(result.seconds);
  extra["мой_голос"] = result.micMax > kHeard;
  extra["голос_собеседника"] = result.sysMax > kHeard;
  extra["mic_max"] = result.micMax;
  extra["sys_max"] = result.sysMax;
  extra["частота"] = result.sampleRate;
  extra["оставили"] = verdict.verdict == 0;
  extra["причина"] = verdictName(verdict.verdict);
  extra["mic_speech_secs"] = verdict.mic_speech_secs;
  extra["sys_speech_secs"] = verdict.sys_speech_secs;
  extra["turns"] = verdict.turns;
  extra["echo"] = verdict.echo;
  extra["judge"] = meta.judge;
  extra["site"] = telemetrySite(meta.site);
  extra["source"] = siteSourceName(meta.source);
  extra["fell_back"] = verdict.fell_back;
  Telemetry::event(verdict.verdict == 0 ? "созвон записан" : "запись выброшена вердиктом",
                   "capture.verdict", std::nullopt, extra);
  if (verdict.verdict == 0 && !(result.sysMax > kHeard)) {
    Telemetry::warn("в записи нет звука собеседников", "capture.no_system_audio", std::nullopt,
                    {{"секунд", whole(result.seconds)}});
  }
}

void AppDelegate::parkNotCall(const CaptureResult& result, const CoreMeta& meta) {
  if (s_.store.markNotCall(result.outputURL)) {
    s_.ui.populate();
    return;
  }
  Telemetry::critical("запись «не созвон» осталась в очереди отправки", "detect.site_gate_violation",
                      std::nullopt,
                      {{"сайт", telemetrySite(meta.site)},
                       {"судья", meta.judge},
                       {"источник", siteSourceName(meta.source)}});
  // Not a call is never sent: the uploader keeps the file local and tries
  // the park again at each flush.
  if (s_.upload.holdNotCall) s_.upload.holdNotCall(result.outputURL);
}

void AppDelegate::finishBrokenCapture(const CaptureResult& result, std::int32_t verdict,
                                      bool brokenMidCall, double callSeconds) {
  const std::string file = result.outputURL.filename().string();
  Telemetry::warn("запись повреждена при записи на диск, наверх не пошла", "capture.write_failed",
                  std::nullopt, {{"секунд", result.seconds}, {"файл", file}, {"вердикт", verdict}});
  shellLog("auto: запись с ошибкой записи, оставлена локально: " + file);
  bool moved = false;
  RecordingProblem::Kind problem = RecordingProblem::Kind::brokenNoFile;
  if (verdict == 0) {
    moved = s_.store.markBroken(result.outputURL, RecordingsStore::brokenWriteFailed);
    problem = moved ? RecordingProblem::Kind::broken : RecordingProblem::Kind::brokenNoFile;
  } else if (verdict == 3) {
    // A not-a-call file that cannot be parked is held all the same: it is
    // never sent, damaged or not.
    if (!s_.store.markNotCall(result.outputURL) && s_.upload.holdNotCall) {
      s_.upload.holdNotCall(result.outputURL);
    }
    Telemetry::Stats::bump(Telemetry::Stats::Counter::notCall);
    return;
  } else {
    s_.store.discard(result.outputURL);
  }
  alerts_.report(RecordingProblem::of(problem));
  if (brokenMidCall) {
    Telemetry::crumb("обрыв посреди созвона обработан", "capture", Telemetry::Level::info,
                     {{"секунд_записано", whole(result.seconds)},
                      {"секунд_встречи", whole(callSeconds)},
                      {"файл_сохранён", moved}});
  }
}

void AppDelegate::keepBrokenManualRecording(const std::filesystem::path& url) {
  const bool moved = s_.store.markBroken(url);
  alerts_.report(RecordingProblem::of(moved ? RecordingProblem::Kind::broken
                                            : RecordingProblem::Kind::brokenNoFile));
  s_.ui.alert(Loc::string("alert.recordBroken"),
              Loc::string(moved ? "alert.recordBrokenBody" : "alert.recordBrokenNoFileBody"));
}

void AppDelegate::stopRecording() {
  Telemetry::crumb("нажал «Остановить»", "user");
  auto result = endCapture();
  if (!result) return;
  currentTarget_.reset();
  // A user who stops a recording means it: the call going on now is not
  // recorded again, unless the user asks or a new call starts.
  stoppedCallHolder_ = lastHolder_;
  s_.defaults.setBool("lastSysAudioSeen", result->sysMax > kHeard);
  const std::string file = result->outputURL.filename().string();
  Telemetry::event("ручная запись завершена", "capture.manual_stop", std::nullopt,
                   {{"секунд", whole(result->seconds)},
                    {"мой_голос", result->micMax > kHeard},
                    {"голос_собеседника", result->sysMax > kHeard},
                    {"битый_файл", result->writeFailed}});
  if (result->writeFailed) {
    Telemetry::warn("ручная запись повреждена, наверх не пошла", "capture.write_failed", std::nullopt,
                    {{"секунд", whole(result->seconds)}});
    shellLog("ручная запись с ошибкой записи, оставлена локально: " + file);
    keepBrokenManualRecording(result->outputURL);
    return;
  }
  if (result->recordedFrames == 0) {
    Telemetry::warn("запись пуста: в файл не легло ни кадра", "capture.empty", std::nullopt,
                    {{"секунд", whole(result->seconds)},
                     {"кадров_от_железа", result->hardwareFrames},
                     {"файл", file}});
    const bool moved = s_.store.markBroken(result->outputURL, RecordingsStore::brokenEmpty);
    if (moved) {
      alerts_.report(RecordingProblem::of(RecordingProblem::Kind::captureSilent));
      s_.ui.alert(Loc::string("alert.captureSilent"), Loc::string("alert.captureSilentBody"));
    } else {
      alerts_.report(RecordingProblem::of(RecordingProblem::Kind::brokenNoFile));
      s_.ui.alert(Loc::string("alert.recordBroken"), Loc::string("alert.recordBrokenNoFileBody"));
    }
    return;
  }
  // The recording is handed on before the user is warned about it: it is
  // let go and sent whether or not anyone reads the warning.
  result->hold.reset();
  if (s_.upload.flushQueue) {
    std::weak_ptr<bool> alive = alive_;
    s_.main.post([this, alive] {
      if (alive.lock()) s_.upload.flushQueue();
    });
  }
  warnIfOwnVoiceMissing(*result);
}

void AppDelegate::warnIfOwnVoiceMissing(const CaptureResult& result) {
  const double secs = result.seconds;
  const double silence = result.ownSilenceSec;
  const bool midway = secs > 0 && silence >= 180 && silence / secs >= 0.33;
  const bool empty = secs >= 20 && !(result.micMax > kHeard);
  if (!midway && !empty) return;
  Telemetry::warn("своя дорожка пустая: голос владельца не записался", "capture.no_own_voice",
                  std::nullopt,
                  {{"секунд", whole(secs)},
                   {"голос_собеседника", result.sysMax > kHeard},
                   {"тишина_подряд_с", whole(silence)},
                   {"пропала_на_середине", midway}});
  s_.ui.alert(Loc::string("alert.noOwnVoiceTitle"), Loc::string("alert.noOwnVoiceBody"));
}

void AppDelegate::togglePause() {
  if (!engine_) {
    Telemetry::crumb("пауза нажата вне записи", "user");
    return;
  }
  const bool wasPaused = engine_->ringState().paused;
  Telemetry::crumb(wasPaused ? "запись продолжена" : "запись на паузе", "user");
  engine_->setPaused(!wasPaused);
  const bool recording = !deviceReleased_;
  s_.ui.setIcon(recording, recording && engine_->ringState().paused);
  s_.ui.populate();
}

void AppDelegate::toggleMuteMyTrack() {
  if (!engine_) return;
  const bool wasMuted = engine_->ringState().muted;
  engine_->setMuted(!wasMuted);
  Telemetry::crumb(wasMuted ? "свой микрофон включён" : "свой микрофон заглушён", "user");
}

}  // namespace quorbel
