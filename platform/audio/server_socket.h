#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorbel::platform {

// The socket the session's PipeWire listens on, as libpipewire finds it
// (PIPEWIRE_REMOTE in PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR); empty
// when the environment names no place.
std::string pipeWireSocketPath();
// The socket of the session's PulseAudio server (or PipeWire's stand-in),
// as libpulse finds it: PULSE_SERVER's first local socket, else
// PULSE_RUNTIME_PATH/native, else XDG_RUNTIME_DIR/pulse/native; empty when
// the server is named by network address only, or nothing names a place.
std::string pulseSocketPath();

// Wakes `appeared` on its own thread each time one of `paths` is created,
// as a starting server binds its socket there, also when the folders on
// the way are created only later (a runtime folder a login makes after us).
// A server that restarts is thus noticed in the moment it listens, with no
// polling. Empty paths are ignored; without inotify it watches nothing.
class SocketWatch {
 public:
  SocketWatch(std::vector<std::string> paths, std::function<void()> appeared);
  // Returns once `appeared` no longer runs.
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

 private:
  struct Target {
    std::string path;
    std::string folder;  // the path's own folder
    std::string name;    // the file's name in it
    int watch = -1;      // on the deepest folder on the way that exists
    bool inFolder = false;
  };
  // Watches the deepest existing folder on the target's way; says whether
  // the target exists once its own folder is newly watched.
  bool arm(Target& target);
  void run();

  std::function<void()> appeared_;
  std::vector<Target> targets_;
  int inotify_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace quorbel::platform
