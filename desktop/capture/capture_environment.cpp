#include "desktop/capture/capture_environment.h"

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
  return env;
}

}  // namespace quorbel
