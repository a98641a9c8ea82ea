#include "desktop/capture/capture_environment.h"

#include "platform/audio/audio_system.h"

namespace quorbel {

CaptureEnvironment CaptureEnvironment::standard() {
  const auto& audio = platform::AudioSystem::current();
  CaptureEnvironment env;
  env.hal = &audio.hal;
  env.hostClock = &audio.hostClock;
  env.outputKeepAlive = &audio.outputKeepAlive;
  env.lidState = &audio.lidState;
  return env;
}

}  // namespace quorbel
