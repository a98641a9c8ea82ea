#pragma once

#include "platform/accessibility/accessibility.h"
#include "platform/audio/audio_hal.h"
#include "platform/process/process_info.h"
#include "platform/runloop/clock.h"
#include "platform/workspace/running_applications.h"

namespace quorbel {

// The platform services detection reads. A service left null is the one
// chosen at start, looked up at each use (so a simulated world installed
// later is seen).
struct DesktopFacts {
  const platform::AudioHal* hal = nullptr;
  const platform::ProcessInfo* process = nullptr;
  const platform::RunningApplications* apps = nullptr;
  platform::Accessibility* accessibility = nullptr;
  const platform::Clock* clock = nullptr;  // uptime of reads; the system clock when null

  const platform::AudioHal& audio() const;
  const platform::ProcessInfo& processes() const;
  const platform::RunningApplications& applications() const;
  platform::Accessibility& ax() const;
  const platform::Clock& time() const;
};

}  // namespace quorbel
