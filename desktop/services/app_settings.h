#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/services/auto_mode.h"
#include "platform/runloop/locked.h"

namespace quorbel {

namespace platform {
class UserDefaults;
class LoginItem;
}  // namespace platform

// The user's settings, kept in the user defaults. Every assignment writes
// its key at once (even when the value is unchanged) and runs its side
// effect: a breadcrumb, the login item, or starting and stopping telemetry.
// Values are read once at creation; changes other processes make to the
// keys are not picked up.
class AppSettings {
 public:
  enum class Field {
    autoMode,
    deleteAfterUpload,
    micUID,
    launchAtLogin,
    showMenubarIcon,
    telemetryEnabled,
    language,
  };
  // Told which setting is about to change, before it changes.
  using Observer = std::function<void(Field)>;

  class Subscription {
   public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept {
      reset();
      cancel_ = std::move(other.cancel_);
      return *this;
    }
    ~Subscription() { reset(); }
    void reset() {
      if (auto c = std::move(cancel_)) c();
      cancel_ = nullptr;
    }

   private:
    std::function<void()> cancel_;
  };

  AppSettings(platform::UserDefaults& store, platform::LoginItem& loginItem);
  AppSettings(const AppSettings&) = delete;
  AppSettings& operator=(const AppSettings&) = delete;

  // The one instance of the application, over the standard user defaults and
  // the XDG autostart entry; created on first use from any thread.
  static AppSettings& shared();

  AutoMode autoMode() const;
  bool deleteAfterUpload() const;
  std::string micUID() const;
  bool launchAtLogin() const;
  bool showMenubarIcon() const;
  bool telemetryEnabled() const;
  std::string language() const;

  void setAutoMode(AutoMode mode);
  void setDeleteAfterUpload(bool on);
  void setMicUID(const std::string& uid);
  void setLaunchAtLogin(bool on);
  void setShowMenubarIcon(bool on);
  void setTelemetryEnabled(bool on);
  void setLanguage(const std::string& code);

  // Registers or removes the login item to match `launchAtLogin`; a refusal
  // is reported and otherwise ignored.
  void applyLaunchAtLogin();

  Subscription observe(Observer observer);

 private:
  struct Values {
    AutoMode autoMode = AutoMode::semi;
    bool deleteAfterUpload = false;
    std::string micUID;
    bool launchAtLogin = true;
    bool showMenubarIcon = true;
    bool telemetryEnabled = true;
    std::string language;
  };

  void willChange(Field field);

  platform::UserDefaults& store_;
  platform::LoginItem& loginItem_;
  // Read from any thread (the interface language is looked up everywhere).
  platform::Locked<Values> values_;

  struct Observers {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::map<std::uint64_t, Observer> byId;
  };
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

}  // namespace quorbel
