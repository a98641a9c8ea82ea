#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/output_keep_alive.h"

namespace quorbel::platform {

// Output engines of the simulated world. Tests set the output format, make
// the next starts fail, and stop running engines as the platform would.
class SimOutputKeepAlive final : public OutputKeepAlive {
 public:
  SimOutputKeepAlive();

  std::unique_ptr<OutputEngine> makeEngine() override;

  void setFormat(OutputEngine::Format format);
  // The next `count` starts fail with `error`.
  void failStarts(std::size_t count, std::string error = "output device unavailable");
  // Stops every running engine, as when the output device goes away.
  void stopAllByPlatform();

  std::size_t enginesMade() const;
  std::size_t runningEngines() const;
  // Whether every running engine renders silence at volume 0.
  bool runningEnginesAreSilent() const;

 private:
  struct Shared;
  class Engine;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorbel::platform
