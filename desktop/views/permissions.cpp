#include "desktop/views/permissions.h"

#include <utility>

#include "desktop/services/telemetry.h"
#include "platform/runloop/locked.h"

namespace quorbel {

namespace {

platform::Locked<std::map<std::string, std::string>>& snapshotBox() {
  static platform::Locked<std::map<std::string, std::string>> box;
  return box;
}

nlohmann::json toJson(const std::map<std::string, std::string>& map) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

}  // namespace

Permissions::Permissions(Services services) : services_(std::move(services)) {}

Permissions::~Permissions() { *alive_ = false; }

std::function<void(std::function<void(int)>)> Permissions::notificationStatusOf(
    platform::UserNotifications& notifications) {
  return [&notifications](std::function<void(int)> done) {
    notifications.notificationSettings([done = std::move(done)](
                                           platform::NotificationSettings settings) {
      done(settings.serviceAvailable ? static_cast<int>(settings.authorizationStatus)
                                     : noNotificationServiceStatus);
    });
  };
}

std::function<void(std::function<void()>)> Permissions::notificationRequestOf(
    platform::UserNotifications& notifications) {
  return [&notifications](std::function<void()> done) {
    notifications.requestAuthorization(
        platform::NotificationOption::alert | platform::NotificationOption::sound,
        [done = std::move(done)](bool, std::optional<std::string>) { done(); });
  };
}

std::function<void()> Permissions::onMain(std::function<void()> task) {
  // The loop outlives this object; `this` may be gone when the answer comes.
  return [&main = services_.main, alive = std::weak_ptr<bool>(alive_),
          task = std::move(task)]() mutable {
    main.post([alive, task = std::move(task)] {
      if (auto a = alive.lock(); a && *a) task();
    });
  };
}

void Permissions::assign(Published<PermState>& property, PermState value) {
  if (property.get() != value) property.set(value);
}

PermState Permissions::systemAudioState() const {
  // Only a recording that heard the other side proves the grant; the probe
  // tap of a check says nothing about it.
  const auto seen = services_.defaults.value(lastSysAudioSeenKey);
  return seen && seen->is_boolean() && seen->get<bool>() ? PermState::granted
                                                         : PermState::unknown;
}

PermState Permissions::accessibilityState() const {
  if (services_.accessibilityTrusted && services_.accessibilityTrusted()) {
    return PermState::granted;
  }
  return services_.defaults.boolFor(axPromptShownKey).value_or(false) ? PermState::denied
                                                                       : PermState::notAsked;
}

void Permissions::refresh(std::function<void()> done) {
  const bool server = !services_.audioServer || services_.audioServer();
  if (audioServer.get() != server) audioServer.set(server);
  const bool bus = !services_.accessibilityBus || services_.accessibilityBus();
  if (accessibilityBus.get() != bus) accessibilityBus.set(bus);
  assign(mic, micPermState(static_cast<int>(services_.mic.status())));
  assign(systemAudio, systemAudioState());
  assign(accessibility, accessibilityState());

  auto finish = [this, done = std::move(done)](int status) {
    const bool service = status != noNotificationServiceStatus;
    assign(notifications, service ? notificationPermState(status) : PermState::denied);
    if (notificationService.get() != service) notificationService.set(service);
    snapshotBox().set(asDictionary());
    if (done) done();
  };
  if (!services_.notificationStatus) {
    finish(-1);
    return;
  }
  auto box = std::make_shared<int>(-1);
  auto resume = onMain([box, finish = std::move(finish)] { finish(*box); });
  services_.notificationStatus([box, resume = std::move(resume)](int status) mutable {
    *box = status;
    resume();
  });
}

void Permissions::checkAll(std::function<void()> done) {
  checking.set(true);
  refresh([this, done = std::move(done)]() mutable {
    Telemetry::crumb("проверка разрешений начата", "permission", Telemetry::Level::info,
                     toJson(asDictionary()));
    auto end = [this, done = std::move(done)]() mutable { finishCheck(std::move(done)); };
    askMic([this, end = std::move(end)](bool goOn) mutable {
      if (!goOn) return end();
      askSystemAudio([this, end = std::move(end)](bool goOn2) mutable {
        if (!goOn2) return end();
        askNotifications([this, end = std::move(end)](bool goOn3) mutable {
          if (goOn3) askAccessibility();
          end();
        });
      });
    });
  });
}

void Permissions::finishCheck(std::function<void()> done) {
  refresh([this, done = std::move(done)] {
    Telemetry::event("проверка разрешений", "permission.check", std::nullopt,
                     toJson(asDictionary()));
    checking.set(false);
    if (done) done();
  });
}

void Permissions::askMic(std::function<void(bool)> next) {
  // Without an audio server there is nothing to ask for yet.
  if (!audioServer.get()) return next(true);
  switch (mic.get()) {
    case PermState::denied:
      services_.pages.openPrivacy("Privacy_Microphone");
      return next(false);
    case PermState::notAsked: {
      auto resume = onMain([next] { next(true); });
      services_.mic.request([resume = std::move(resume)](bool) mutable { resume(); });
      return;
    }
    case PermState::granted:
    case PermState::unknown:
      return next(true);
  }
}

void Permissions::askSystemAudio(std::function<void(bool)> next) {
  if (systemAudio.get() == PermState::granted || !audioServer.get()) return next(true);
  auto probe = platform::TapDescription::stereoGlobalExcluding({});
  probe.isPrivate = true;
  probe.name = probeTapName;
  platform::AudioObjectID tap = 0;
  const auto status = services_.hal.createProcessTap(probe, tap);
  if (status == platform::status::ok && tap != 0) {
    services_.hal.destroyProcessTap(tap);
    return next(true);
  }
  services_.pages.openPrivacy("Privacy_ScreenCapture");
  next(false);
}

void Permissions::askNotifications(std::function<void(bool)> next) {
  switch (notifications.get()) {
    case PermState::granted:
    case PermState::unknown:
      return next(true);
    case PermState::denied:
      // Without a service there is no page to send the user to; the
      // section says what is missing, and the check goes on.
      if (!notificationService.get()) return next(true);
      if (services_.bundleID && !services_.bundleID->empty()) {
        services_.pages.openNotifications(*services_.bundleID);
      }
      return next(false);
    case PermState::notAsked:
      if (!services_.requestNotifications) return next(true);
      auto resume = onMain([next] { next(true); });
      services_.requestNotifications([resume = std::move(resume)]() mutable { resume(); });
      return;
  }
}

void Permissions::askAccessibility() {
  if (accessibility.get() != PermState::granted && services_.showGuide) {
    services_.showGuide(false);
  }
}

bool Permissions::somethingMissing() const {
  return mic.get() == PermState::denied || notifications.get() == PermState::denied ||
         accessibility.get() == PermState::denied || mic.get() == PermState::notAsked;
}

std::map<std::string, std::string> Permissions::asDictionary() const {
  std::map<std::string, std::string> out{
      {"microphone", rawValue(mic.get())},
      {"system_audio", rawValue(systemAudio.get())},
      {"notifications", rawValue(notifications.get())},
      {"accessibility", rawValue(accessibility.get())},
  };
  if (!audioServer.get()) out["audio_server"] = "none";
  if (!accessibilityBus.get()) out["accessibility_bus"] = "none";
  return out;
}

std::map<std::string, std::string> Permissions::snapshot() { return snapshotBox().get(); }

void Permissions::resetSnapshot() { snapshotBox().set({}); }

}  // namespace quorbel
