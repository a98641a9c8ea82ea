#include "platform/audio/sim/sim_output_keep_alive.h"

#include <algorithm>

namespace quorbel::platform {

struct SimOutputKeepAlive::Shared {
  struct EngineState {
    bool running = false;
    bool silentSource = false;
    float volume = 1.0f;
  };

  mutable std::mutex mutex;
  OutputEngine::Format format{48000.0, 2};
  std::size_t failuresLeft = 0;
  std::string failure;
  std::size_t made = 0;
  std::vector<std::weak_ptr<EngineState>> engines;
};

class SimOutputKeepAlive::Engine final : public OutputEngine {
 public:
  Engine(std::shared_ptr<Shared> shared, Format format)
      : shared_(std::move(shared)), format_(format),
        state_(std::make_shared<Shared::EngineState>()) {
    std::lock_guard lock(shared_->mutex);
    shared_->engines.push_back(state_);
  }
  ~Engine() override { stop(); }

  Format outputFormat() const override { return format_; }
  void attachSilentSource() override {
    std::lock_guard lock(shared_->mutex);
    state_->silentSource = true;
  }
  void setMainMixerVolume(float volume) override {
    std::lock_guard lock(shared_->mutex);
    state_->volume = volume;
  }
  std::optional<std::string> start() override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->failuresLeft > 0) {
      --shared_->failuresLeft;
      return shared_->failure;
    }
    if (format_.sampleRate <= 0 || format_.channels == 0) return "no output format";
    state_->running = true;
    return std::nullopt;
  }
  void stop() override {
    std::lock_guard lock(shared_->mutex);
    state_->running = false;
  }
  bool isRunning() const override {
    std::lock_guard lock(shared_->mutex);
    return state_->running;
  }

 private:
  std::shared_ptr<Shared> shared_;
  Format format_;
  std::shared_ptr<Shared::EngineState> state_;
};

SimOutputKeepAlive::SimOutputKeepAlive() : shared_(std::make_shared<Shared>()) {}

std::unique_ptr<OutputEngine> SimOutputKeepAlive::makeEngine() {
  Engine::Format format;
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->made;
    format = shared_->format;
  }
  return std::make_unique<Engine>(shared_, format);
}

void SimOutputKeepAlive::setFormat(OutputEngine::Format format) {
  std::lock_guard lock(shared_->mutex);
  shared_->format = format;
}

void SimOutputKeepAlive::failStarts(std::size_t count, std::string error) {
  std::lock_guard lock(shared_->mutex);
  shared_->failuresLeft = count;
  shared_->failure = std::move(error);
}

void SimOutputKeepAlive::stopAllByPlatform() {
  std::lock_guard lock(shared_->mutex);
  for (auto& weak : shared_->engines) {
    if (auto engine = weak.lock()) engine->running = false;
  }
}

std::size_t SimOutputKeepAlive::enginesMade() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->made;
}

std::size_t SimOutputKeepAlive::runningEngines() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<std::size_t>(
      std::count_if(shared_->engines.begin(), shared_->engines.end(), [](const auto& weak) {
        auto engine = weak.lock();
        return engine && engine->running;
      }));
}

bool SimOutputKeepAlive::runningEnginesAreSilent() const {
  std::lock_guard lock(shared_->mutex);
  for (const auto& weak : shared_->engines) {
    auto engine = weak.lock();
    if (engine && engine->running && (!engine->silentSource || engine->volume != 0.0f)) {
      return false;
    }
  }
  return true;
}

}  // namespace quorbel::platform
