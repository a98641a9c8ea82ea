#include "desktop/capture/capture_environment.h"

#include "desktop/detection/mic_monitor.h"
#include "desktop/services/app_settings.h"
#include "platform/audio/audio_system.h"

namespace quorbel {

CaptureEnvironment CaptureEnvironment::standard() {
  const auto& audio = platform::AudioSystem::current();
  CaptureEnvironment env;
  env.hal = &audio.hal;
  env.hostClock = &audio.hostClock;
  env.outputKeepAlive = &audio.outputKeepAlive;
  env.lidState = &audio.lidState;
  env.pinnedMicUID = [] { return AppSettings::shared().micUID(); };
  // The engine asks from its own queues; the monitor reads the services
  // chosen at start, all of which are safe from any thread.
  env.phoneMicHolders = [] { return MicMonitor{}.phoneMicHolders(); };
  return env;
}

}  // namespace quorbel
