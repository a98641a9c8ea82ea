// Sleep, wake and termination: a running recording is closed properly.
#include "desktop/capture/capture_engine.h"
#include "desktop/capture/recordings_store.h"
#include "desktop/services/account.h"
#include "desktop/services/telemetry.h"
#include "desktop/shell/app_delegate.h"
#include "platform/defaults/user_defaults.h"
#include "platform/workspace/system_events.h"

namespace quorbel {

namespace {

constexpr const char* kSleptWhileRecording = "quorbel.sleptWhileRecording";

const char* crumbText(platform::SystemEvents::Kind kind) {
  using Kind = platform::SystemEvents::Kind;
  switch (kind) {
    case Kind::willSleep: return "мак уходит в сон";
    case Kind::didWake: return "мак проснулся";
    case Kind::screensDidSleep: return "экран погас";
    case Kind::sessionDidResignActive: return "сеанс пользователя ушёл в фон";
    case Kind::sessionDidBecomeActive: return "сеанс пользователя вернулся";
  }
  return "";
}

}  // namespace

void AppDelegate::observeSystemEvents() {
  if (s_.systemEvents == nullptr) return;
  std::weak_ptr<bool> alive = alive_;
  s_.systemEvents->observe([this, alive](platform::SystemEvents::Kind kind) {
    const bool exists = static_cast<bool>(alive.lock());
    Telemetry::crumb(crumbText(kind), "system", Telemetry::Level::info,
                     {{"идёт_запись", exists && engine_ != nullptr}});
    if (!exists) return;
    if (kind == platform::SystemEvents::Kind::willSleep) closeRecordingBeforeSleep();
    if (kind == platform::SystemEvents::Kind::didWake) resumeRecordingAfterWake();
  });
}

void AppDelegate::closeForSystem(const char* message, const char* op) {
  Telemetry::warn(message, op, std::nullopt, {{"ручная", captureWasManual_}});
  if (!captureWasManual_) {
    finishAutoCapture(false, 0);
    // The core's call ends with the file: a call still on afterwards (after
    // wake, or when the mode comes back) is a new one and gets recorded.
    qor_watcher_reset_session(watcher_);
    currentTarget_.reset();
    return;
  }
  const auto result = endCapture();
  if (result && result->writeFailed) s_.store.markBroken(result->outputURL);
}

void AppDelegate::closeRecordingBeforeSleep() {
  s_.defaults.setBool(kSleptWhileRecording, true);
  if (!engine_) return;
  resumeAfterWake_ = !captureWasManual_;
  closeForSystem("мак засыпает посреди записи, закрываем файл штатно", "capture.sleep_while_recording");
  if (Telemetry::enabled()) Telemetry::flush(2);
}

void AppDelegate::resumeRecordingAfterWake() {
  s_.defaults.setBool(kSleptWhileRecording, false);
  if (!resumeAfterWake_) return;
  resumeAfterWake_ = false;
  Telemetry::crumb("мак проснулся, поднимаем захват заново", "capture");
  applyAutoMode();
}

void AppDelegate::applicationWillTerminate() {
  const bool wasRecording = engine_ != nullptr;
  if (wasRecording) {
    closeForSystem("выход из приложения посреди записи", "capture.terminate_while_recording");
  }
  pollTimer_.cancel();
  s_.defaults.setBool(kSleptWhileRecording, false);
  Telemetry::crumb("программа закрывается", "lifecycle", Telemetry::Level::info,
                   {{"идёт_запись", wasRecording},
                    {"очередь", static_cast<std::int64_t>(s_.store.list().size())}});
  if (Telemetry::enabled()) Telemetry::flush(2);
}

}  // namespace quorbel
