#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/capture/recordings_store.h"
#include "desktop/services/api_client.h"
#include "desktop/services/outcome.h"
#include "platform/network/path_monitor.h"
#include "platform/process/process_memory.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/scheduler.h"
#include "upload_core/upload_timer.h"

namespace quorbel {

class UploadStatus;

// Everything the uploader reaches outside itself. The main loop owns the
// upload status, the account and the capture probe; the uploader hops there
// for them. Pointers are not owned and must outlive the uploader.
struct UploaderEnvironment {
  platform::MainLoop* main = nullptr;
  // The uploader's own queue, where its state lives and blocking calls run.
  std::shared_ptr<platform::SerialQueue> queue;
  // Where the scheduled retry waits; the uploader's queue when null.
  platform::Scheduler* timers = nullptr;
  // The direct run's clock and sleeps.
  upload::UploadTimer* uploadTimer = &upload::SystemUploadTimer::shared();
  const platform::Clock* clock = &platform::SystemClock::shared();

  RecordingsStore* store = nullptr;
  UploadStatus* status = nullptr;  // main loop only
  ApiClient api;

  // Main loop: whether an account is signed in.
  std::function<bool()> loggedIn;
  // Main loop: a usable access token, handed to `done` (on the main loop).
  std::function<void(std::function<void(Outcome<std::string>)> done)> accessToken;
  // Main loop: whether a recording is being captured now.
  std::function<bool()> captureProbe = [] { return true; };
  // The user's "deleteAfterUpload" setting.
  std::function<bool()> wantsDelete = [] { return false; };
  // The language setting for dates ("" follows the system).
  std::function<std::string()> language = [] { return std::string(); };

  // Makes the network path monitor, when the watch starts.
  std::function<std::unique_ptr<platform::PathMonitor>()> makePathMonitor =
      [] { return platform::makeSystemPathMonitor(); };
  // Where part slices are cut; PartSlice::dir() when empty.
  std::filesystem::path partDir;

  std::function<std::optional<platform::ProcessMemory::Snapshot>()> memorySnapshot =
      [] { return platform::ProcessMemory::snapshot(); };
  std::function<platform::ProcessMemory::Relief()> relieveMemory =
      [] { return platform::ProcessMemory::relieve(); };
  // Any thread: the process id of another copy of the application that
  // sends this queue instead of this one (this copy runs beside it without
  // the single-instance lock); absent, or an absent answer: this one sends.
  std::function<std::optional<std::int32_t>()> sentElsewhere;
  // The system log ("upload ok: …").
  std::function<void(const std::string&)> systemLog;
};

}  // namespace quorbel
