#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/services/published.h"
#include "desktop/views/perm_state.h"
#include "platform/audio/audio_hal.h"
#include "platform/audio/mic_authorization.h"
#include "platform/defaults/user_defaults.h"
#include "platform/notifications/user_notifications.h"
#include "platform/runloop/scheduler.h"
#include "platform/workspace/settings_pages.h"

namespace quorbel {

// The four grants the application needs (microphone, the other side's
// audio, notifications, accessibility): read, published to the views, asked
// for in a fixed order, with the user sent to the right settings page when
// one was refused. Everything but `snapshot` belongs to the main loop.
class Permissions {
 public:
  struct Services {
    platform::MainLoop& main;
    platform::AudioHal& hal;
    platform::MicAuthorization& mic;
    platform::UserDefaults& defaults;
    platform::SettingsPages& pages;
    // The notification service's status code (see notificationPermState, and
    // noNotificationServiceStatus), delivered on any thread.
    std::function<void(std::function<void(int status)>)> notificationStatus;
    // Asks for alerts and sounds; `done` on any thread, whatever the answer.
    std::function<void(std::function<void()> done)> requestNotifications;
    // Whether the process may read other applications' windows; cheap.
    std::function<bool()> accessibilityTrusted;
    // Opens the accessibility guide (with its introduction when true).
    std::function<void(bool intro)> showGuide;
    // The application's identifier for its notification settings.
    std::optional<std::string> bundleID;
    // Whether an audio server answers; unset: one always does.
    std::function<bool()> audioServer = {};
    // Whether the desktop's accessibility bus was found; unset: it always is.
    std::function<bool()> accessibilityBus = {};
  };

  explicit Permissions(Services services);

  // The two notification answers over the desktop's notification service:
  // its authorisation status, and a request for alerts and sounds whose
  // outcome (granted, refused or failed) does not matter here.
  static std::function<void(std::function<void(int)>)> notificationStatusOf(
      platform::UserNotifications& notifications);
  static std::function<void(std::function<void()>)> notificationRequestOf(
      platform::UserNotifications& notifications);
  ~Permissions();
  Permissions(const Permissions&) = delete;
  Permissions& operator=(const Permissions&) = delete;

  Published<PermState> mic{PermState::unknown};
  Published<PermState> systemAudio{PermState::unknown};
  Published<PermState> notifications{PermState::unknown};
  Published<PermState> accessibility{PermState::unknown};
  Published<bool> checking{false};
  // False while the last refresh found no notification service on the
  // desktop (`notifications` then reads denied).
  Published<bool> notificationService{true};
  // False while the last refresh found no audio server answering: nothing
  // can be recorded, and there is nothing to allow until one runs.
  Published<bool> audioServer{true};
  // False while the last refresh found no accessibility bus: browser tabs
  // cannot be read, so calls in a browser go without their site, whatever
  // the accessibility switch says, until the bus comes.
  Published<bool> accessibilityBus{true};

  // Re-reads the four states; an unchanged state publishes nothing. `done`
  // runs on the main loop once the states and the snapshot are written.
  void refresh(std::function<void()> done = {});
  // Refreshes, asks for what is missing (microphone, system audio,
  // notifications, accessibility; a step that sends the user to a settings
  // page ends the chain), refreshes again and reports.
  void checkAll(std::function<void()> done = {});

  bool somethingMissing() const;
  std::map<std::string, std::string> asDictionary() const;

  // The map the last refresh wrote; empty before the first. Any thread.
  static std::map<std::string, std::string> snapshot();
  // Empties the snapshot (tests, between cases).
  static void resetSnapshot();

  static constexpr const char* axPromptShownKey = "axPromptShown";
  static constexpr const char* lastSysAudioSeenKey = "lastSysAudioSeen";
  static constexpr const char* probeTapName = "quorbel-permission-probe";

 private:
  PermState systemAudioState() const;
  PermState accessibilityState() const;
  void askMic(std::function<void(bool goOn)> next);
  void askSystemAudio(std::function<void(bool goOn)> next);
  void askNotifications(std::function<void(bool goOn)> next);
  void askAccessibility();
  void finishCheck(std::function<void()> done);
  // Runs `task` on the main loop if this object still lives then.
  std::function<void()> onMain(std::function<void()> task);

  static void assign(Published<PermState>& property, PermState value);

  Services services_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorbel
