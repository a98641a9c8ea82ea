#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quorbel::platform {

// An output engine that can play rendered silence into the system's output,
// so the output stays awake while a capture listens to it.
class OutputEngine {
 public:
  struct Format {
    double sampleRate = 0;
    unsigned channels = 0;
  };

  virtual ~OutputEngine() = default;
  // The format of the engine's main mixer output.
  virtual Format outputFormat() const = 0;
  // Attaches a source that renders zeros into the main mixer.
  virtual void attachSilentSource() = 0;
  virtual void setMainMixerVolume(float volume) = 0;
  // Absent on success, else the platform's error text.
  virtual std::optional<std::string> start() = 0;
  virtual void stop() = 0;
  // False once stopped, also when the platform stopped it by itself.
  virtual bool isRunning() const = 0;
};

// Makes output engines.
class OutputKeepAlive {
 public:
  virtual ~OutputKeepAlive() = default;
  virtual std::unique_ptr<OutputEngine> makeEngine() = 0;
};

}  // namespace quorbel::platform
