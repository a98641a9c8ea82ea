// The 0.7 s poll: one observation for the decision core per tick, and what
// its answer asks for; the choices the core judges with; the mode's timer.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>

#include "desktop/capture/capture_engine.h"
#include "desktop/capture/recordings_store.h"
#include "desktop/detection/browser_names.h"
#include "desktop/services/account.h"
#include "desktop/services/app_settings.h"
#include "desktop/services/loc.h"
#include "desktop/services/telemetry.h"
#include "desktop/shell/app_delegate.h"
#include "desktop/shell/recording_alerts.h"
#include "desktop/shell/shell_log.h"
#include "platform/audio/audio_hal.h"
#include "platform/runloop/clock.h"

namespace quorbel {

namespace {

std::string kindName(std::int32_t kind) {
  switch (kind) {
    case 0: return "unknown";
    case 1: return "call";
    case 2: return "not_call";
    case 3: return "messenger";
    default: return "none";
  }
}

}  // namespace

double AppDelegate::recordedSecs() const {
  return engine_ ? static_cast<double>(engine_->writtenFrames()) / 48000.0 : 0.0;
}

bool AppDelegate::readRunningOutput(const AudioProcess& proc) const {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof(value);
  const platform::PropertyAddress address{platform::selector::processIsRunningOutput,
                                          platform::scope::global, platform::kElementMain};
  return s_.hal.getPropertyData(proc.id, address, size, &value) == platform::status::ok &&
         size == sizeof(value) && value == 1;
}

void AppDelegate::scheduleRetry(double now) {
  const int index = std::min(autoRetryStep_, 3);
  autoRetryAt_ = now + kAutoRetryLadder[index];
  ++autoRetryStep_;
}

QorEvent AppDelegate::observeCore(double now, const std::optional<std::string>& holder,
                                  bool rawOutput) {
  return qor_watcher_observe(watcher_, holder ? holder->c_str() : nullptr, rawOutput, now);
}

void AppDelegate::poll() {
  Telemetry::Stats::bump(Telemetry::Stats::Counter::polls);
  // Until the stored account is read nothing can start: the core sees no
  // call yet, rather than one whose start fails and waits out the retry
  // ladder. A call on at launch is met at the first poll after the read.
  if (!engine_ && !s_.account.ready()) return;
  const HolderScan holders =
      s_.detection.currentMicHolders ? s_.detection.currentMicHolders(s_.ownPid) : HolderScan{};
  const double now = s_.clock.uptime();
  const auto& candidate = holders.candidate;
  lastHolder_ = candidate ? std::optional<std::string>(candidate->name) : std::nullopt;
  deniedHolder_ = holders.denied.has_value();
  if (stoppedCallHolder_ != lastHolder_) stoppedCallHolder_.reset();

  if (!candidate && !engine_ && holders.denied) noteDeniedHolder(holders.denied->name, now);
  // A call cut by a crash goes on only while its holder never let go.
  if (!candidate || engine_) callCarriedOverCrash_ = false;

  followHolder(candidate);
  bool rawOutput = false;
  if (currentTarget_) {
    rawOutput = readRunningOutput(*currentTarget_);
  } else if (candidate) {
    rawOutput = readRunningOutput(candidate->proc);
  }

  if (autoRetryAt_) {
    if (!engine_ && now < *autoRetryAt_ && now - lastRetryProbeAt_ >= 10) {
      lastRetryProbeAt_ = now;
      if (s_.store.canRecord().ok) autoRetryAt_ = now;
    }
    if (!engine_ && *autoRetryAt_ <= now) {
      autoRetryAt_.reset();
      if (!candidate) {
        autoRetryStep_ = 0;
        return;
      }
      qor_watcher_reset_session(watcher_);
      pushChoicesToCore();
      Telemetry::crumb("пробуем записывать снова после обрыва", "capture", Telemetry::Level::info,
                       {{"попытка", autoRetryStep_}});
    }
  }

  askAboutUnknownAppIfNeeded();

  if (engine_ && engine_->hasWriter() && engine_->writerBroken()) {
    Telemetry::warn("запись сломалась посреди созвона", "capture.broken_midcall", std::nullopt,
                    {{"ручной_старт", captureWasManual_}});
    if (captureWasManual_) {
      const auto result = endCapture();
      if (!result) return;
      currentTarget_.reset();
      keepBrokenManualRecording(result->outputURL);
      return;
    }
    finishAutoCapture(true, 0);
    currentTarget_.reset();
    scheduleRetry(now);
    return;
  }

  if (s_.detection.deliverBrowserContext) {
    s_.detection.deliverBrowserContext(watcher_, now, engine_ != nullptr);
  }
  const QorEvent event =
      candidate ? observeCore(now, candidate->name, rawOutput) : observeCore(now, std::nullopt, rawOutput);
  if (s_.detection.requestBrowserContext) {
    s_.detection.requestBrowserContext(watcher_, now, candidate);
  }
  noteSilentStartRefusal(candidate ? std::optional<std::string>(candidate->name) : std::nullopt,
                         engine_ != nullptr, rawOutput, now);

  // The user's own recording is theirs alone: whatever the core makes of a
  // call meanwhile holds, releases, ends and judges nothing; it goes on
  // following that call after the recording ends.
  const bool usersOwn = engine_ && captureWasManual_;
  if (event.kind == 1 && !usersOwn && stoppedCallHolder_) {
    // The start of the call the user stopped recording: the core follows
    // it to its end, and nothing records it.
    Telemetry::crumb("созвон, запись которого остановил пользователь, снова не пишем", "detect");
  }
  const bool stoppedByUser = event.kind == 1 && stoppedCallHolder_.has_value();
  // Beside the copy that records this data folder's calls, this one follows
  // the call and records nothing: one call, one recording. It asks again at
  // every poll of that call: once that copy is gone, this one records the
  // rest, kept as the rest of a call a crash cut.
  std::optional<std::int32_t> recorder;
  const bool restOfCall = event.kind == 0 && callLeftToOther_ && !engine_ && candidate && !usersOwn;
  if ((event.kind == 1 && !usersOwn && !stoppedByUser) || restOfCall) {
    if (s_.copyThatRecords) recorder = s_.copyThatRecords();
  }
  if (event.kind == 1 && recorder) {
    Telemetry::crumb("созвон пишет другая копия программы, эта не пишет", "detect");
    shellLog("созвон пишет другая копия программы (" + std::to_string(*recorder) + "), эта не пишет");
  }
  if (event.kind == 1) callLeftToOther_ = recorder.has_value();
  const bool takesOver = restOfCall && !recorder;
  if (takesOver) {
    callLeftToOther_ = false;
    Telemetry::crumb("копия, писавшая созвон, ушла: эта пишет его остаток", "detect");
    shellLog("копия, писавшая созвон, ушла: эта пишет его остаток");
  }
  // The call the user stopped is over once the core ends its session: what
  // the same holder starts next is a call of its own (a browser that keeps
  // the microphone while its tab moves on to another meeting).
  if (event.kind == 2) {
    stoppedCallHolder_.reset();
    callLeftToOther_ = false;
  }
  switch (usersOwn || stoppedByUser || recorder ? 0 : takesOver ? 1 : event.kind) {
    case 1: {
      std::string appID;
      if (event.app != nullptr) {
        appID = event.app;
        qor_string_free(event.app);
      } else if (candidate) {
        appID = candidate->name;
      }
      currentTarget_ = candidate ? std::optional<AudioProcess>(candidate->proc) : std::nullopt;
      coreAppID_ = appID;
      const CoreMeta meta = noteCoreStart(appID, rawOutput);
      if (!beginCapture(currentTarget_, false)) {
        scheduleRetry(now);
        currentTarget_.reset();
        break;
      }
      captureContinuesCall_ = callCarriedOverCrash_ || takesOver;
      callCarriedOverCrash_ = false;
      askedThisRun_.erase(appID);
      if (s_.settings.autoMode() == AutoMode::semi) {
        QorMeta raw{meta.judge, meta.siteKind, meta.source, nullptr};
        const bool siteAsked =
            s_.detection.maybeAskSite && s_.detection.maybeAskSite(raw, meta.site, 0, true);
        if (!siteAsked && !askAboutUnknownAppIfNeeded()) s_.ui.showRecordingToast(appID);
      }
      break;
    }
    case 2:
      if (event.app != nullptr) qor_string_free(event.app);
      Telemetry::crumb("ядро решило: созвон закончился", "detect");
      if (s_.ui.questionToastShown()) s_.ui.dismissToast();
      autoRetryAt_.reset();
      autoRetryStep_ = 0;
      finishAutoCapture(false, event.duration_secs);
      currentTarget_.reset();
      break;
    case 3:
      if (event.app != nullptr) qor_string_free(event.app);
      Telemetry::crumb("ядро решило: микрофон отпущен, кадры придержаны", "detect");
      if (!engine_) return;
      engine_->setHeld(true);
      break;
    case 4:
      if (event.app != nullptr) qor_string_free(event.app);
      Telemetry::crumb("ядро решило: отпустить устройство, ждать склейки", "detect");
      // A call whose recording the user stopped has no device to release.
      if (!engine_) break;
      engine_->suspendDevice();
      deviceReleased_ = true;
      s_.ui.setIcon(false, false);
      break;
    case 5:
      if (event.app != nullptr) qor_string_free(event.app);
      Telemetry::crumb("ядро решило: держатель вернулся, продолжаем ту же запись", "detect");
      resumeCapture();
      if (engine_) engine_->setHeld(false);
      deviceReleased_ = false;
      if (engine_) {
        s_.ui.setIcon(true, engine_->ringState().paused);
      } else {
        s_.ui.setIcon(false, false);
      }
      break;
    default:
      if (event.app != nullptr) qor_string_free(event.app);
      break;
  }

  if (engine_) {
    if (!captureWasManual_ && s_.settings.autoMode() != AutoMode::off && s_.detection.maybeAskSite) {
      const CoreMeta meta = CoreMeta::of(watcher_);
      QorMeta raw{meta.judge, meta.siteKind, meta.source, nullptr};
      s_.detection.maybeAskSite(raw, meta.site, recordedSecs(),
                                s_.settings.autoMode() == AutoMode::semi);
    }
    // A released device stays released only while the core holds the frames.
    if (engine_->deviceReleased() && !engine_->ringState().held) resumeCapture();
  }
}

void AppDelegate::noteDeniedHolder(const std::string& name, double now) {
  auto it = deniedCrumbs_.find(name);
  if (it != deniedCrumbs_.end() && !(it->second.count <= 1 && now - it->second.at >= 300)) return;
  const int count = it == deniedCrumbs_.end() ? 0 : it->second.count;
  deniedCrumbs_[name] = {now, count + 1};
  Telemetry::crumb("микрофон держит запрещённое приложение " + name + ", запись не начинаем",
                   "detect");
}

bool AppDelegate::askAboutUnknownAppIfNeeded() {
  if (captureWasManual_ || !engine_ || !currentTarget_ || coreAppID_.empty() ||
      askedThisRun_.count(coreAppID_) > 0) {
    return false;
  }
  const AutoMode mode = s_.settings.autoMode();
  capture::AppChoice choice = capture::AppChoice::unasked;
  if (s_.choices.appChoices) {
    const auto choices = s_.choices.appChoices();
    if (auto it = choices.find(coreAppID_); it != choices.end()) choice = it->second;
  }
  const std::int32_t asks = s_.choices.asked ? s_.choices.asked(coreAppID_) : 0;
  if (!qor_should_ask_app(coreAppID_.c_str(), capture::ffiValue(choice), asks,
                          mode == AutoMode::semi, recordedSecs())) {
    return false;
  }
  askedThisRun_.insert(coreAppID_);
  if (s_.choices.noteAsked) s_.choices.noteAsked(coreAppID_);
  std::string label = s_.detection.callDisplayName
                          ? s_.detection.callDisplayName(coreAppID_, currentTarget_->pid, std::nullopt)
                          : std::string();
  if (label.empty()) label = s_.choices.appLabel ? s_.choices.appLabel(coreAppID_) : coreAppID_;
  Telemetry::event("спросили про незнакомое приложение", "detect.app_question", std::nullopt,
                   {{"приложение", coreAppID_}, {"режим", mode == AutoMode::semi ? "semi" : "full"}});
  if (mode == AutoMode::semi) {
    s_.ui.showAppQuestionToast(coreAppID_, label);
  } else if (s_.choices.askApp) {
    std::weak_ptr<bool> alive = alive_;
    s_.main.post([this, alive, app = coreAppID_, label] {
      if (alive.lock()) s_.choices.askApp(app, label);
    });
  }
  return true;
}

void AppDelegate::noteSilentStartRefusal(const std::optional<std::string>& holder, bool recording,
                                         bool rawOutput, double now) {
  if (recording || !holder || rawOutput) {
    silentRefusalSince_.reset();
    return;
  }
  capture::AppChoice choice = capture::AppChoice::unasked;
  if (s_.choices.appChoices) {
    const auto choices = s_.choices.appChoices();
    if (auto it = choices.find(*holder); it != choices.end()) choice = it->second;
  }
  const std::int32_t role = s_.detection.role ? s_.detection.role(*holder, choice)
                                              : qor_app_kind_with_choice(holder->c_str(),
                                                                         capture::ffiValue(choice));
  if (role == 1 || role == 2) {
    silentRefusalSince_.reset();
    return;
  }
  if (!silentRefusalSince_ || silentRefusalSince_->app != *holder) {
    silentRefusalSince_ = SilentSince{*holder, now};
    return;
  }
  const double elapsed = now - silentRefusalSince_->at;
  if (elapsed < 15) return;
  auto it = refusalCrumbs_.find(*holder);
  if (it != refusalCrumbs_.end() && (it->second.count >= 2 || now - it->second.at < 300)) return;
  const int count = it == refusalCrumbs_.end() ? 0 : it->second.count;
  refusalCrumbs_[*holder] = {now, count + 1};
  const auto ctx = Telemetry::BrowserCtx::snapshot();
  auto entry = [&ctx](const char* key) {
    return ctx.contains(key) && ctx[key].is_string() ? ctx[key].get<std::string>() : "none";
  };
  Telemetry::warn("держит микрофон " + *holder + " уже " +
                      std::to_string(static_cast<long long>(elapsed)) +
                      " с, но звук собеседника молчит: запись не начинаем",
                  "detect.no_start", std::nullopt,
                  {{"приложение", *holder},
                   {"роль", role == 3 ? "мессенджер" : "неизвестный"},
                   {"роль_сайта", entry("site_kind")},
                   {"источник", entry("source")}});
}

CoreMeta AppDelegate::noteCoreStart(const std::string& appID, bool rawOutput) {
  CoreMeta meta = CoreMeta::of(watcher_);
  startSite_ = meta.site;
  if (s_.detection.forgetAskedSite) s_.detection.forgetAskedSite();
  Telemetry::Stats::bump(Telemetry::Stats::Counter::callsDetected);
  const std::string kind = kindName(meta.siteKind);
  const std::string source = siteSourceName(meta.source);
  Telemetry::crumb("ядро решило: созвон начался", "detect", Telemetry::Level::info,
                   {{"приложение", appID},
                    {"звук_собеседника", rawOutput},
                    {"роль_сайта", kind},
                    {"источник", source}});
  if (meta.siteKind == 2 && meta.source == 0) {
    Telemetry::critical("старт записи на сайте «не созвон»", "detect.site_gate_violation",
                        std::nullopt,
                        {{"сайт", telemetrySite(meta.site)}, {"источник", source}, {"судья", meta.judge}});
  }
  return meta;
}

void AppDelegate::syncChoicesToCore() {
  keepWatching();
  pushed_.sync(watcher_, s_.choices.appChoices ? s_.choices.appChoices() : ChoiceMap{},
               s_.choices.siteChoices ? s_.choices.siteChoices() : ChoiceMap{});
}

void AppDelegate::pushChoicesToCore() {
  keepWatching();
  pushed_.pushAll(watcher_, s_.choices.appChoices ? s_.choices.appChoices() : ChoiceMap{},
                  s_.choices.siteChoices ? s_.choices.siteChoices() : ChoiceMap{});
  qor_watcher_set_context_supported(watcher_,
                                    s_.detection.browserTrusted && s_.detection.browserTrusted());
}

void AppDelegate::applyAutoMode() {
  if (s_.settings.autoMode() != AutoMode::off) {
    if (pollTimerRunning()) return;
    listenToAudio();
    resting_ = false;
    startPolling(kPollInterval);
  } else {
    pollTimer_.cancel();
    pollTimer_ = {};
    resting_ = false;
  }
}

void AppDelegate::startPolling(double interval) {
  pollTimer_.cancel();
  std::weak_ptr<bool> alive = alive_;
  pollTimer_ = s_.main.repeating(interval, [this, alive] {
    if (alive.lock()) pollTurn();
  });
}

// At rest the program would wake every 0.7 s only to learn that nobody holds
// the microphone: where the audio server tells of its changes, it waits for
// them instead, and looks seldom in case one went untold.
void AppDelegate::pollTurn() {
  poll();
  if (!pollTimerRunning()) return;
  const bool rest = audioTells_ && atRest();
  if (rest == resting_) return;
  resting_ = rest;
  startPolling(rest ? kRestPollInterval : kPollInterval);
}

bool AppDelegate::atRest() const {
  return !engine_ && s_.account.ready() && !lastHolder_ && !deniedHolder_ && !autoRetryAt_ && !callLeftToOther_ &&
         !stoppedCallHolder_ && !silentRefusalSince_ && qor_watcher_at_rest(watcher_);
}

bool AppDelegate::waitingForHolder() const {
  return engine_ && !captureWasManual_ && (deviceReleased_ || engine_->ringState().held);
}

void AppDelegate::keepWatching() {
  if (!resting_ || !pollTimerRunning()) return;
  resting_ = false;
  startPolling(kPollInterval);
}

void AppDelegate::listenToAudio() {
  if (listeningToAudio_) return;
  listeningToAudio_ = true;
  // Told on the server's thread, maybe many times at once: one turn of the
  // main loop answers all that came before it.
  auto pending = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<bool> alive = alive_;
  platform::MainLoop& main = s_.main;
  audioTells_ = s_.hal.observeProcesses([this, &main, alive, pending] {
    if (pending->exchange(true)) return;
    main.post([this, alive, pending] {
      pending->store(false);
      if (alive.lock()) audioChanged();
    });
  });
}

void AppDelegate::audioChanged() {
  if (!pollTimerRunning()) return;
  // A recording whose holder let go waits for it to come back (a restarted
  // server, a call application restarting): met a poll later, up to 0.7 s
  // of its sound would be missing from the file.
  if (!resting_) {
    if (waitingForHolder()) poll();
    return;
  }
  resting_ = false;
  startPolling(kPollInterval);
  // A call is met now, not a poll later.
  pollTurn();
}

void AppDelegate::toggleAuto() {
  Telemetry::crumb("переключил автозапись из меню", "user");
  s_.settings.setAutoMode(s_.settings.autoMode() == AutoMode::off ? AutoMode::semi : AutoMode::off);
}

}  // namespace quorbel
