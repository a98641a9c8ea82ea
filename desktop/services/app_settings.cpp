#include "desktop/services/app_settings.h"

#include <iostream>

#include "desktop/services/standard_defaults.h"
#include "desktop/services/telemetry.h"
#include "platform/defaults/user_defaults.h"
#include "platform/workspace/login_item.h"

namespace quorbel {

namespace {

constexpr const char* kCategory = "settings";

const char* text(bool on) { return on ? "true" : "false"; }

}  // namespace

AppSettings::AppSettings(platform::UserDefaults& store, platform::LoginItem& loginItem)
    : store_(store), loginItem_(loginItem) {
  Values v;
  v.autoMode = storedAutoMode(store_);
  v.deleteAfterUpload = store_.boolFor("deleteAfterUpload").value_or(false);
  v.launchAtLogin = store_.boolFor("launchAtLogin").value_or(true);
  v.showMenubarIcon = store_.boolFor("showMenubarIcon").value_or(true);
  v.language = store_.stringFor("language").value_or("");
  v.telemetryEnabled = store_.boolFor("telemetryEnabled").value_or(true);
  v.micUID = store_.stringFor("mic.uid").value_or("");
  values_.set(std::move(v));
}

AppSettings& AppSettings::shared() {
  static platform::XdgAutostartLoginItem loginItem = platform::XdgAutostartLoginItem::forCurrentUser();
  static AppSettings settings(standardDefaults(), loginItem);
  return settings;
}

AutoMode AppSettings::autoMode() const { return values_.with([](const Values& v) { return v.autoMode; }); }
bool AppSettings::deleteAfterUpload() const {
  return values_.with([](const Values& v) { return v.deleteAfterUpload; });
}
std::string AppSettings::micUID() const { return values_.with([](const Values& v) { return v.micUID; }); }
bool AppSettings::launchAtLogin() const {
  return values_.with([](const Values& v) { return v.launchAtLogin; });
}
bool AppSettings::showMenubarIcon() const {
  return values_.with([](const Values& v) { return v.showMenubarIcon; });
}
bool AppSettings::telemetryEnabled() const {
  return values_.with([](const Values& v) { return v.telemetryEnabled; });
}
std::string AppSettings::language() const {
  return values_.with([](const Values& v) { return v.language; });
}

void AppSettings::setAutoMode(AutoMode mode) {
  willChange(Field::autoMode);
  values_.with([&](Values& v) { v.autoMode = mode; });
  store_.setInteger("autoMode", static_cast<int>(mode));
}

void AppSettings::setDeleteAfterUpload(bool on) {
  willChange(Field::deleteAfterUpload);
  values_.with([&](Values& v) { v.deleteAfterUpload = on; });
  store_.setBool("deleteAfterUpload", on);
  Telemetry::crumb(std::string("удалять локальную копию: ") + text(on), kCategory);
}

void AppSettings::setMicUID(const std::string& uid) {
  willChange(Field::micUID);
  values_.with([&](Values& v) { v.micUID = uid; });
  store_.setString("mic.uid", uid);
  Telemetry::crumb("микрофон выбран вручную", kCategory, Telemetry::Level::info,
                   {{"uid", uid.empty() ? std::string("авто") : uid}});
}

void AppSettings::setLaunchAtLogin(bool on) {
  willChange(Field::launchAtLogin);
  values_.with([&](Values& v) { v.launchAtLogin = on; });
  store_.setBool("launchAtLogin", on);
  Telemetry::crumb(std::string("запуск при входе: ") + text(on), kCategory);
  applyLaunchAtLogin();
}

void AppSettings::setShowMenubarIcon(bool on) {
  willChange(Field::showMenubarIcon);
  values_.with([&](Values& v) { v.showMenubarIcon = on; });
  store_.setBool("showMenubarIcon", on);
}

void AppSettings::setTelemetryEnabled(bool on) {
  willChange(Field::telemetryEnabled);
  values_.with([&](Values& v) { v.telemetryEnabled = on; });
  store_.setBool("telemetryEnabled", on);
  if (on && !Telemetry::enabled()) {
    Telemetry::start();
  } else if (!on && Telemetry::enabled()) {
    Telemetry::stop();
  }
}

void AppSettings::setLanguage(const std::string& code) {
  willChange(Field::language);
  values_.with([&](Values& v) { v.language = code; });
  store_.setString("language", code);
  Telemetry::crumb("язык интерфейса: " + (code.empty() ? std::string("системный") : code),
                   kCategory);
}

void AppSettings::applyLaunchAtLogin() {
  const bool on = launchAtLogin();
  try {
    if (on) {
      loginItem_.registerItem();
    } else {
      loginItem_.unregisterItem();
    }
  } catch (const std::exception& e) {
    Telemetry::warn("не удалось изменить автозапуск при входе", "settings.launch_at_login",
                    std::nullopt, {{"включаем", on}, {"ошибка", e.what()}});
    std::cerr << "launchAtLogin: " << e.what() << std::endl;
  }
}

AppSettings::Subscription AppSettings::observe(Observer observer) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(observers_->mutex);
    id = observers_->next++;
    observers_->byId.emplace(id, std::move(observer));
  }
  std::weak_ptr<Observers> weak = observers_;
  return Subscription([weak, id] {
    if (auto o = weak.lock()) {
      std::lock_guard lock(o->mutex);
      o->byId.erase(id);
    }
  });
}

void AppSettings::willChange(Field field) {
  std::vector<Observer> toCall;
  {
    std::lock_guard lock(observers_->mutex);
    for (const auto& [id, o] : observers_->byId) toCall.push_back(o);
  }
  for (const auto& o : toCall) o(field);
}

}  // namespace quorbel
