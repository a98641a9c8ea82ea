#include "platform/audio/audio_system.h"

#include <mutex>
#include <vector>

#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/clock.h"

namespace quorbel::platform {

namespace {

struct InstalledAudio {
  std::mutex mutex;
  std::vector<std::shared_ptr<void>> worlds;  // every backend ever installed
  std::vector<std::unique_ptr<AudioSystem>> systems;
  const AudioSystem* current = nullptr;
  std::function<bool()> answering;  // of `current`; unset: it answers
};

InstalledAudio& installedAudio() {
  static InstalledAudio* state = new InstalledAudio();  // outlives every user at exit
  return *state;
}

const AudioSystem* installLocked(InstalledAudio& state, std::shared_ptr<SimAudioWorld> world) {
  SimAudioWorld& w = *world;
  state.worlds.push_back(std::move(world));
  state.systems.push_back(std::make_unique<AudioSystem>(AudioSystem{
      w, w, w.outputKeepAlive(), w.micAuthorization(), w.lidState()}));
  state.current = state.systems.back().get();
  state.answering = nullptr;
  return state.current;
}

}  // namespace

const AudioSystem& AudioSystem::current() {
  InstalledAudio& state = installedAudio();
  std::lock_guard lock(state.mutex);
  if (state.current == nullptr) {
    installLocked(state, std::make_shared<SimAudioWorld>(SystemClock::shared()));
  }
  return *state.current;
}

void AudioSystem::install(std::shared_ptr<SimAudioWorld> world) {
  InstalledAudio& state = installedAudio();
  std::lock_guard lock(state.mutex);
  installLocked(state, std::move(world));
}

}  // namespace quorbel::platform

namespace quorbel::platform {

void AudioSystem::install(std::shared_ptr<void> owner, const AudioSystem& parts,
                          std::function<bool()> answering) {
  InstalledAudio& state = installedAudio();
  std::lock_guard lock(state.mutex);
  state.worlds.push_back(std::move(owner));
  state.systems.push_back(std::make_unique<AudioSystem>(parts));
  state.current = state.systems.back().get();
  state.answering = std::move(answering);
}

bool AudioSystem::serverAnswers() {
  std::function<bool()> answering;
  {
    InstalledAudio& state = installedAudio();
    std::lock_guard lock(state.mutex);
    answering = state.answering;
  }
  return !answering || answering();
}

}  // namespace quorbel::platform
