#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/capture/capture_reports.h"
#include "desktop/capture/recordings_store.h"
#include "platform/audio/audio_hal.h"
#include "platform/audio/host_clock.h"
#include "platform/audio/lid_state.h"
#include "platform/audio/output_keep_alive.h"
#include "platform/notify_center/notification_center.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/scheduler.h"

namespace quorbel {

// What a capture engine needs from the platform and the application.
struct CaptureEnvironment {
  platform::AudioHal* hal = nullptr;
  const platform::HostClock* hostClock = nullptr;
  platform::OutputKeepAlive* outputKeepAlive = nullptr;
  const platform::LidState* lidState = nullptr;
  // Its monotonic uptime spaces rebuilds and level logs.
  const platform::Clock* clock = &platform::SystemClock::shared();
  // The queue that drains the ring and watches the devices; when absent the
  // engine runs its own thread.
  std::shared_ptr<platform::SerialQueue> drainQueue;
  CaptureReports reports = CaptureReports::telemetry();
  const RecordingsStore* store = &RecordingsStore::shared();
  platform::NotificationCenter* notifications = &platform::NotificationCenter::defaultCenter();
  // The microphone UID the user pinned in the settings; empty for the
  // automatic choice.
  std::function<std::string()> pinnedMicUID;
  // Names of the processes recording from a phone's microphone.
  std::function<std::vector<std::string>()> phoneMicHolders;

  // The audio system chosen at start, the system clock, the shared store and
  // the microphone pinned in the shared settings.
  static CaptureEnvironment standard();
};

}  // namespace quorbel
