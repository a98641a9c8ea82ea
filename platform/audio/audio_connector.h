#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_system.h"

namespace quorbel::platform {

// Lines for the application's log, from a backend's own threads.
using AudioLog = std::function<void(const std::string&)>;

// A backend connected to its server: its parts, and the object that keeps
// them alive.
struct ConnectedAudio {
  std::shared_ptr<void> owner;
  AudioSystem parts;
};

// One audio server's way in. `connect` answers nothing when its server does
// not answer within `timeout` seconds; it may run on any thread, and a
// backend it returns brings its own server back after a restart.
struct AudioConnector {
  std::string name;  // for the log, e.g. "PipeWire"
  std::function<std::optional<ConnectedAudio>(double timeout, AudioLog log)> connect;
  // The socket its server listens on, when known: a search for a server
  // tries again the moment it appears.
  std::string socket = {};
};

// The servers a desktop may run, in the order they are preferred.
std::vector<AudioConnector> standardAudioConnectors();

// Tries each connector in order and takes the first that answers.
struct FirstAnswer {
  std::string name;
  ConnectedAudio audio;
};
std::optional<FirstAnswer> connectFirst(const std::vector<AudioConnector>& connectors,
                                        double timeout, const AudioLog& log);

}  // namespace quorbel::platform
