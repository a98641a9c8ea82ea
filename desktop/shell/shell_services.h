#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "capture_core/app_choice.h"
#include "desktop/capture/audio_process.h"
#include "quorbel/qor.h"

namespace quorbel {

namespace platform {
class AudioHal;
class Clock;
class MainLoop;
class SystemEvents;
class UserDefaults;
}  // namespace platform

class Account;
class AppSettings;
class CaptureEngine;
class RecordingsStore;
class ShellUi;

// One process that holds the microphone, as the shell sees it.
struct ShellHolder {
  AudioProcess proc;
  std::string name;  // the name the decision core knows it by
};

// One microphone scan: the holder to feed to the core, and a holder that is
// never a call.
struct HolderScan {
  std::optional<ShellHolder> candidate;
  std::optional<ShellHolder> denied;
};

using ChoiceMap = std::map<std::string, capture::AppChoice>;

// Who holds the microphone and what the user decided about applications
// and sites. Filled from the detection and record-choice services.
struct DetectionHooks {
  std::function<HolderScan(std::int32_t excludingPid)> currentMicHolders;
  // The core's role of a holder under a choice: 0 other, 1 call, 2 not a
  // call, 3 messenger.
  std::function<std::int32_t(const std::string& name, capture::AppChoice)> role;
  // The display name of a call: bundle identifier, pid, the site if any.
  std::function<std::string(const std::string& bundleID, std::int32_t pid,
                            const std::optional<std::string>& site)>
      callDisplayName;

  // Browser tabs: hands a finished read to the core, lets the core ask for a
  // new one, and puts the site question during a call.
  std::function<void(QorWatcher*, double now, bool recording)> deliverBrowserContext;
  std::function<void(QorWatcher*, double now, const std::optional<ShellHolder>&)>
      requestBrowserContext;
  std::function<bool(const QorMeta& meta, const std::optional<std::string>& site,
                     double recordedSecs, bool semi)>
      maybeAskSite;
  std::function<void()> forgetAskedSite;
  // Whether browser windows can be read (the accessibility trust last seen).
  std::function<bool()> browserTrusted;
};

struct ChoiceHooks {
  std::function<ChoiceMap()> appChoices;
  std::function<ChoiceMap()> siteChoices;
  // How often an application was asked about, and noting one more time.
  std::function<std::int32_t(const std::string& app)> asked;
  std::function<void(const std::string& app)> noteAsked;
  // Calls back on the main loop whenever either map changes; the returned
  // value ends the subscription when it goes.
  std::function<std::shared_ptr<void>(std::function<void()>)> observe;
  // The application question by notification, and its label.
  std::function<void(const std::string& app, const std::string& label)> askApp;
  std::function<std::string(const std::string& app)> appLabel;
  // Starts the server synchronisation of the choices.
  std::function<void()> startSync;
};

struct UploadHooks {
  // Sweeps stale part files and sends the queue when signed in.
  std::function<void()> flushQueue;
  std::function<void()> startWatchingNetwork;
  // Asked (on the main loop) before memory is given back.
  std::function<void(std::function<bool()>)> setCaptureProbe;
  // A not-a-call recording whose park failed: kept local, never sent, and
  // parked again at a later flush.
  std::function<void(const std::filesystem::path&)> holdNotCall;
};

// Everything the application delegate works with, given once at start.
struct ShellServices {
  platform::MainLoop& main;
  const platform::Clock& clock;
  ShellUi& ui;
  Account& account;
  AppSettings& settings;
  const RecordingsStore& store;
  platform::UserDefaults& defaults;
  platform::AudioHal& hal;
  // Sleep, wake and session notices; none: never told.
  platform::SystemEvents* systemEvents = nullptr;

  DetectionHooks detection;
  ChoiceHooks choices;
  UploadHooks upload;

  // A new capture engine for each recording.
  std::function<std::unique_ptr<CaptureEngine>()> makeEngine;
  // A user notification (title, body, user info).
  std::function<void(const std::string&, const std::string&,
                     const std::map<std::string, std::string>&)>
      postNotice;
  // Links a recording to its calendar meeting (runs by itself).
  std::function<void(const std::filesystem::path& url, const std::string& kind,
                     const std::string& app, std::chrono::system_clock::time_point startedAt)>
      resolveCalendar;
  // Whether an audio server answers; absent: one always does.
  std::function<bool()> audioServerAnswers;
  // Another process of this application runs beside this one.
  std::function<bool()> anotherInstanceRunning;
  // The process id of another copy on the same data folder that records the
  // calls instead of this one (the one recording now, or for a copy without
  // the single-instance lock the one that holds it), asked whenever a
  // recording would start. Absent: this copy records.
  std::function<std::optional<std::int32_t>()> copyThatRecords;
  // Marks, for other copies on the same data folder, that this one records
  // now, for as long as the returned handle lives. Absent: nothing marked.
  std::function<std::shared_ptr<void>()> markRecording;
  // Microphone permission: asked at launch, answered on any thread.
  std::function<bool()> micNotDetermined;
  std::function<void(std::function<void(bool granted)>)> requestMicAccess;
  // Permission states refreshed and the accessibility guide, after sign-in
  // loading; absent until the views exist.
  std::function<void()> refreshPermissions;

  std::int32_t ownPid = 0;
  bool startedWithoutArguments = true;
  std::string version = "0";
  std::string build = "0";
  std::optional<std::chrono::system_clock::time_point> builtAt;
  // Why the single-instance lock could not be used, when it could not.
  std::optional<std::string> singleInstanceProblem;
};

}  // namespace quorbel
