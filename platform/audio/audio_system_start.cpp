// The audio backend chosen once at start.
#include <cstdlib>
#include <exception>

#include "platform/audio/audio_system.h"
#include "platform/audio/pipewire/pipewire_audio.h"
#include "platform/audio/pulse/pulse_audio.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/clock.h"

namespace quorbel::platform {

namespace {

// The pump thread reads the system clock; it must stop before the clock is
// destroyed at exit.
std::weak_ptr<SimAudioWorld>& pumpedWorld() {
  static auto* world = new std::weak_ptr<SimAudioWorld>();
  return *world;
}

void stopPumpAtExit() {
  if (auto world = pumpedWorld().lock()) world->stopRealtimePump();
}

// A desktop without PipeWire may run PulseAudio: installs it when it
// answers.
bool installPulseAudio(double timeout, std::function<void(const std::string&)> log) {
  auto pulse = PulseAudio::connect(timeout, std::move(log));
  if (!pulse) return false;
  PulseAudio& audio = *pulse;
  AudioSystem::install(pulse, AudioSystem{audio, audio.hostClock(), audio.outputKeepAlive(),
                                          audio.micAuthorization(), audio.lidState()});
  return true;
}

}  // namespace

std::string AudioSystem::chooseAtStart(std::function<void(const std::string&)> log) {
  if (const char* file = std::getenv("QUORBEL_SIM_WORLD"); file != nullptr && *file != '\0') {
    auto world = std::make_shared<SimAudioWorld>(SystemClock::shared());
    try {
      world->loadFile(file);
    } catch (const std::exception& error) {
      install(std::make_shared<SimAudioWorld>(SystemClock::shared()));
      return std::string("simulated world unreadable, empty world: ") + error.what();
    }
    world->startRealtimePump();
    static const bool registered = std::atexit(stopPumpAtExit) == 0;
    (void)registered;
    if (auto previous = pumpedWorld().lock()) previous->stopRealtimePump();
    pumpedWorld() = world;
    install(world);
    return std::string("simulated world ") + file;
  }
  if (auto pipewire = PipeWireAudio::connect(2.0, log)) {
    PipeWireAudio& audio = *pipewire;
    install(pipewire, AudioSystem{audio, audio.hostClock(), audio.outputKeepAlive(),
                                  audio.micAuthorization(), audio.lidState()});
    return "PipeWire";
  }
  if (installPulseAudio(2.0, std::move(log))) return "PulseAudio";
  install(std::make_shared<SimAudioWorld>(SystemClock::shared()));
  return "no audio server answered, empty world";
}

}  // namespace quorbel::platform
