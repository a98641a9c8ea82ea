// The audio backend chosen at start, and the wait for a server when none
// answers yet.
#include <cstdlib>
#include <exception>

#include "platform/audio/audio_connector.h"
#include "platform/audio/audio_server_search.h"
#include "platform/audio/audio_switch.h"
#include "platform/audio/audio_system.h"
#include "platform/audio/pipewire/pipewire_connector.h"
#include "platform/audio/pulse/pulse_connector.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/thread_queue.h"

namespace quorbel::platform {

namespace {

// Seconds one server has to answer a try.
constexpr double kConnectTimeout = 2.0;

// The pump thread reads the system clock; it must stop before the clock is
// destroyed at exit.
std::weak_ptr<SimAudioWorld>& pumpedWorld() {
  static auto* world = new std::weak_ptr<SimAudioWorld>();
  return *world;
}

void stopPumpAtExit() {
  if (auto world = pumpedWorld().lock()) world->stopRealtimePump();
}

// The search of the last choice, while it runs; ended at exit, never
// destroyed.
struct Search {
  std::unique_ptr<ThreadQueue> queue;  // when the search has its own
  std::unique_ptr<AudioServerSearch> search;

  void end() {
    if (search) search->stop();
    queue.reset();  // lets a try in flight finish
    search.reset();
  }
};

Search& lastSearch() {
  static auto* search = new Search();
  return *search;
}

// A try in flight finishes before the libraries it uses are torn down.
void endSearchAtExit() { lastSearch().end(); }

}  // namespace

// PipeWire first: where both run, PulseAudio is PipeWire's own stand-in.
std::vector<AudioConnector> standardAudioConnectors() {
  return {pipeWireConnector(), pulseAudioConnector()};
}

std::string AudioSystem::chooseAtStart(std::function<void(const std::string&)> log) {
  lastSearch().end();
  auto queue = std::make_unique<ThreadQueue>("com.quorbel.audio.search");
  Scheduler& tries = *queue;
  std::string chosen = chooseAtStart(standardAudioConnectors(), tries, std::move(log));
  if (lastSearch().search) lastSearch().queue = std::move(queue);
  return chosen;
}

std::string AudioSystem::chooseAtStart(const std::vector<AudioConnector>& connectors,
                                       Scheduler& tries,
                                       std::function<void(const std::string&)> log) {
  lastSearch().end();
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
  if (auto first = connectFirst(connectors, kConnectTimeout, log)) {
    install(first->audio.owner, first->audio.parts);
    return first->name;
  }

  // None answers yet (a login where the application is faster than the
  // audio server): the parts handed out now reach whichever server answers
  // first, and until then recording is known to be impossible.
  auto empty = std::make_shared<SimAudioWorld>(SystemClock::shared());
  SimAudioWorld& world = *empty;
  auto relay = std::make_shared<AudioSwitch>(
      empty, AudioSystem{world, world, world.outputKeepAlive(), world.micAuthorization(),
                         world.lidState()});
  install(relay, relay->parts(), [relay] { return relay->switches() > 0; });
  static const bool endsAtExit = std::atexit(endSearchAtExit) == 0;
  (void)endsAtExit;
  lastSearch().search = std::make_unique<AudioServerSearch>(
      tries, connectors, kConnectTimeout, log,
      [relay, log](FirstAnswer answer) {
        relay->switchTo(answer.audio.owner, answer.audio.parts);
        if (log) log("звук: ответил " + answer.name + ", теперь записываем через него");
      });
  return "no audio server answered yet, trying again";
}

}  // namespace quorbel::platform
