// The audio backend chosen once at start.
#include <cstdlib>
#include <exception>

#include "platform/audio/audio_system.h"
#include "platform/audio/pipewire/pipewire_audio.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/clock.h"

namespace quorbel::platform {

std::string AudioSystem::chooseAtStart() {
  if (const char* file = std::getenv("QUORBEL_SIM_WORLD"); file != nullptr && *file != '\0') {
    auto world = std::make_shared<SimAudioWorld>(SystemClock::shared());
    try {
      world->loadFile(file);
    } catch (const std::exception& error) {
      return std::string("simulated world unreadable, empty world: ") + error.what();
    }
    world->startRealtimePump();
    install(world);
    return std::string("simulated world ") + file;
  }
  if (auto pipewire = PipeWireAudio::connect()) {
    PipeWireAudio& audio = *pipewire;
    install(pipewire, AudioSystem{audio, audio.hostClock(), audio.outputKeepAlive(),
                                  audio.micAuthorization(), audio.lidState()});
    return "PipeWire";
  }
  return "no audio server answered, empty world";
}

}  // namespace quorbel::platform
