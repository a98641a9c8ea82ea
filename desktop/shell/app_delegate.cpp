// The delegate's life: creation, the launch sequence and its handlers.
#include "desktop/shell/app_delegate.h"

#include <cstdio>

#include "desktop/capture/capture_engine.h"
#include "desktop/capture/recordings_store.h"
#include "desktop/services/account.h"
#include "desktop/services/app_settings.h"
#include "desktop/services/telemetry.h"
#include "desktop/shell/recording_alerts.h"
#include "desktop/shell/shell_log.h"
#include "platform/defaults/user_defaults.h"
#include "platform/notify_center/notification_center.h"
#include "platform/runloop/clock.h"

namespace quorbel {

namespace {

std::shared_ptr<void> keep(std::function<void()> cancel) {
  return std::shared_ptr<void>(nullptr, [cancel = std::move(cancel)](void*) { cancel(); });
}

const char* modeName(AutoMode mode) {
  switch (mode) {
    case AutoMode::off: return "off";
    case AutoMode::semi: return "semi";
    case AutoMode::full: return "full";
  }
  return "off";
}

}  // namespace

CoreMeta CoreMeta::of(const QorWatcher* watcher) {
  CoreMeta meta;
  const QorMeta raw = qor_watcher_meta(watcher);
  meta.judge = raw.judge;
  meta.siteKind = raw.site_kind;
  meta.source = raw.source;
  if (raw.site != nullptr) {
    meta.site = std::string(raw.site);
    qor_string_free(raw.site);
  }
  return meta;
}

AppDelegate::AppDelegate(ShellServices services, RecordingAlerts& alerts)
    : s_(std::move(services)), alerts_(alerts), watcher_(qor_watcher_new()) {
  s_.ui.attach(*this);
  // A panel sizes the menu from the layout it already holds when it is
  // clicked: a problem line shows up in the menu when it arises, not at the
  // next opening.
  alerts_.setOnCurrentChange([this] { s_.ui.populate(); });
}

AppDelegate::~AppDelegate() {
  alerts_.setOnCurrentChange({});
  if (listeningToAudio_) s_.hal.observeProcesses({});
  *alive_ = false;
  pollTimer_.cancel();
  heartbeatTimer_.cancel();
  cancellables_.clear();
  engine_.reset();
  qor_watcher_free(watcher_);
}

std::string AppDelegate::buildStamp(const std::string& version, const std::string& build,
                                    std::optional<std::chrono::system_clock::time_point> builtAt) {
  std::string stamp = version + "+" + build;
  if (builtAt) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(builtAt->time_since_epoch()).count();
    stamp += "@" + std::to_string(seconds);
  }
  return stamp;
}

std::string AppDelegate::buildText() const { return s_.version + "+" + s_.build; }

ShellState AppDelegate::shellState() const {
  ShellState state;
  state.capturing = engine_ != nullptr;
  state.captureWasManual = captureWasManual_;
  state.paused = engine_ && engine_->ringState().paused;
  state.deviceReleased = deviceReleased_;
  state.iconSignedOut = iconSignedOut_;
  state.pendingCount = pendingCount_;
  state.refusedCount = refusedCount_;
  return state;
}

void AppDelegate::quit() {
  Telemetry::crumb("нажал «Выход»", "user");
  if (requestQuit) requestQuit();
}

void AppDelegate::reveal(const std::string& build) {
  if (s_.ui.restoreMenubarIcon()) {
    shellLog("reveal: значок возвращён повторным запуском (другой путь)");
  }
  const std::string mine = buildText();
  if (!build.empty() && build != mine) {
    Telemetry::warn("рядом не поднялась ДРУГАЯ сборка: обновление не встало",
                    "app.stale_copy_running", std::nullopt,
                    {{"работает", mine}, {"пыталась", build}});
  }
}

void AppDelegate::applicationDidFinishLaunching() {
  if (launched_) return;
  launched_ = true;
  std::weak_ptr<bool> alive = alive_;

  // Step 1 (reveal requests) is the socket listener main installs first.
  Telemetry::start();
  if (s_.singleInstanceProblem) {
    Telemetry::warn("метка единственной копии не работает: " + *s_.singleInstanceProblem,
                    "app.single_instance");
  }
  if (Telemetry::enabled()) Telemetry::identify(s_.account.accountID(), s_.account.isLoggedIn.get());
  qor_set_panic_handler([](const char* message) {
    Telemetry::critical(message != nullptr ? message : "паника ядра", "core.panic");
    if (Telemetry::enabled()) Telemetry::flush(1);
  });
  Telemetry::crumb("приложение запущено", "lifecycle", Telemetry::Level::info,
                   {{"version", s_.version}, {"build", s_.build}});
  observeSystemEvents();

  s_.ui.createStatusItem();
  s_.ui.setIcon(false, false);
  s_.ui.populate();

  if (s_.requestMicAccess) {
    const bool firstAsk = s_.micNotDetermined && s_.micNotDetermined();
    s_.requestMicAccess([firstAsk](bool granted) {
      Telemetry::crumb(granted ? "микрофон разрешён" : "микрофон ЗАПРЕЩЁН", "permission",
                       granted ? Telemetry::Level::info : Telemetry::Level::warning,
                       {{"первый_запрос", firstAsk}});
      if (!granted) Telemetry::warn("отказано в доступе к микрофону", "permission.mic");
    });
  }
  s_.ui.registerHotkeys();
  if (s_.choices.startSync) s_.choices.startSync();
  pushChoicesToCore();

  auto onMain = [this, alive](std::function<void(AppDelegate&)> body) {
    return [this, alive, body = std::move(body)] {
      s_.main.post([this, alive, body] {
        if (alive.lock()) body(*this);
      });
    };
  };
  if (s_.choices.observe) {
    cancellables_.push_back(s_.choices.observe([this, alive] {
      if (alive.lock()) syncChoicesToCore();
    }));
  }
  alerts_.restoreLastLoss();

  // Settings: told before a value changes, so the handlers read it on the
  // next turn of the loop, as a subscription delivers.
  {
    auto modeHandler = onMain([](AppDelegate& self) { self.modeChanged(); });
    auto iconHandler = onMain([](AppDelegate& self) { self.iconSettingChanged(); });
    auto subscription = std::make_shared<AppSettings::Subscription>(
        s_.settings.observe([modeHandler, iconHandler](AppSettings::Field field) {
          if (field == AppSettings::Field::autoMode) modeHandler();
          if (field == AppSettings::Field::showMenubarIcon) iconHandler();
        }));
    cancellables_.push_back(subscription);
    // The first values, as a subscription delivers them.
    modeHandler();
    iconHandler();
  }
  {
    const int id = s_.account.isLoggedIn.subscribe([this, alive](const bool& loggedIn) {
      s_.main.post([this, alive, loggedIn] {
        if (alive.lock()) loginChanged(loggedIn);
      });
    });
    Account* account = &s_.account;
    cancellables_.push_back(keep([account, id] { account->isLoggedIn.unsubscribe(id); }));
    const bool now = s_.account.isLoggedIn.get();
    s_.main.post([this, alive, now] {
      if (alive.lock()) loginChanged(now);
    });
  }
  {
    auto handler = onMain([](AppDelegate& self) { self.queueChanged(); });
    auto observation = std::make_shared<platform::NotificationCenter::Observation>(
        platform::NotificationCenter::defaultCenter().addObserver(
            qorQueueChanged, [handler](const std::string&) { handler(); }));
    cancellables_.push_back(observation);
  }

  applyAutoMode();
  startHeartbeat();
  s_.ui.setStatusItemVisible(s_.settings.showMenubarIcon());
  s_.settings.applyLaunchAtLogin();

  if (s_.anotherInstanceRunning && s_.anotherInstanceRunning()) {
    Telemetry::warn("рядом уже работает копия программы, уборку не трогаем", "app.second_instance");
    shellLog("рядом работает другая копия: недописанные записи не трогаем");
  } else {
    const int left = s_.store.gcOrphans(true);
    shellLog("уборка прошлой сессии: недописанных записей " + std::to_string(left));
    if (left >= 1) {
      alerts_.report(RecordingProblem::of(RecordingProblem::Kind::brokenNoFile));
      callCarriedOverCrash_ = true;
    }
  }

  const std::string stamp = buildStamp(s_.version, s_.build, s_.builtAt);
  const std::string lastSeen = s_.defaults.stringFor("refusalsClearedForBuild").value_or("");
  const int lifted = s_.store.clearRefusalsOnNewBuild(stamp, lastSeen);
  s_.defaults.setString("refusalsClearedForBuild", stamp);
  if (lifted >= 1) {
    Telemetry::event("новая сборка сняла отказы прошлой", "upload.refusals_lifted", std::nullopt,
                     {{"записей", lifted}, {"сборка", stamp}});
  }

  const int queued = static_cast<int>(s_.store.list().size());
  if (queued > 0) {
    Telemetry::crumb("в очереди остались записи с прошлой сессии", "queue",
                     Telemetry::Level::warning, {{"штук", queued}});
  }
  s_.main.post([this, alive, queued] {
    if (alive.lock()) launchTask(queued);
  });
}

void AppDelegate::launchTask(int queued) {
  std::weak_ptr<bool> alive = alive_;
  s_.account.loadStored([this, alive, queued] {
    if (!alive.lock()) return;
    auto ready = [this, alive, queued] {
      if (!alive.lock()) return;
      const bool loggedIn = s_.account.isLoggedIn.get();
      if (Telemetry::enabled()) Telemetry::identify(s_.account.accountID(), loggedIn);
      Telemetry::event("клиент готов", "lifecycle.ready", std::nullopt,
                       {{"очередь_с_прошлого_раза", queued},
                        {"вошёл", loggedIn},
                        {"запуск_при_входе", s_.settings.launchAtLogin()}});
      s_.ui.populate();
      refreshIcon();
      if (s_.refreshPermissions) s_.refreshPermissions();
      if (s_.upload.setCaptureProbe) {
        s_.upload.setCaptureProbe([this, alive] { return alive.lock() && engine_ != nullptr; });
      }
      if (!loggedIn) {
        s_.ui.openLogin();
        return;
      }
      if (s_.upload.startWatchingNetwork) s_.upload.startWatchingNetwork();
      if (s_.upload.flushQueue) s_.upload.flushQueue();
    };
    if (s_.account.isLoggedIn.get()) {
      // A failed token fetch is no reason to stop here: the uploader meets
      // the same failure and retries on its own.
      s_.account.accessToken([ready](Outcome<std::string>) { ready(); });
    } else {
      ready();
    }
  });
}

void AppDelegate::modeChanged() {
  const AutoMode mode = s_.settings.autoMode();
  Telemetry::crumb("режим автозаписи изменён", "settings", Telemetry::Level::info,
                   {{"режим", modeName(mode)}});
  if (mode == AutoMode::off && engine_ && !captureWasManual_) {
    finishAutoCapture(false, 0);
    // The core forgets the call with its file, so that a call still on when
    // the mode comes back is recorded anew.
    qor_watcher_reset_session(watcher_);
    currentTarget_.reset();
  }
  applyAutoMode();
  s_.ui.populate();
}

void AppDelegate::iconSettingChanged() {
  const bool shown = s_.settings.showMenubarIcon();
  Telemetry::crumb(shown ? "значок показан" : "значок скрыт", "settings");
  s_.ui.setStatusItemVisible(shown);
}

void AppDelegate::loginChanged(bool loggedIn) {
  if (Telemetry::enabled()) Telemetry::identify(s_.account.accountID(), loggedIn);
  Telemetry::crumb(loggedIn ? "вошёл в аккаунт" : "вышел из аккаунта", "auth");
  iconSignedOut_ = !loggedIn;
  s_.ui.populate();
  refreshIcon();
  if (loggedIn) {
    // Signed in after launch too: a queue held up by an outage leaves as
    // soon as the network is back, not at the next back-off.
    if (s_.upload.startWatchingNetwork) s_.upload.startWatchingNetwork();
    if (s_.upload.flushQueue) s_.upload.flushQueue();
  } else if (s_.account.sessionRejected()) {
    s_.ui.openLogin();
  }
}

void AppDelegate::refreshIcon() {
  const bool recording = engine_ != nullptr && !deviceReleased_;
  const bool paused = recording && engine_->ringState().paused;
  s_.ui.setIcon(recording, paused);
}

void AppDelegate::queueChanged() {
  const auto split = s_.store.pendingSplit();
  pendingCount_ = static_cast<int>(split.waiting.size());
  refusedCount_ = static_cast<int>(split.refused.size());
  s_.ui.refreshTooltip();
  s_.ui.renderIcon();
  shellLog("queue changed: pending=" + std::to_string(pendingCount_));
}

void AppDelegate::startHeartbeat() {
  std::weak_ptr<bool> alive = alive_;
  heartbeatTimer_ = s_.main.repeating(kHeartbeatInterval, [this, alive] {
    if (!alive.lock()) return;
    Telemetry::heartbeat();
    s_.store.gcOrphans(false);
  });
}

}  // namespace quorbel
