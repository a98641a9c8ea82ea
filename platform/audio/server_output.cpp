// The silence anchor on a desktop's audio server: a playback stream of
// zeros to the default output, so the output keeps running while a capture
// listens to it. The stream itself is the driver's.
#include <atomic>

#include "platform/audio/server_driver.h"

namespace quorbel::platform {

namespace {

class SilentEngine final : public OutputEngine {
 public:
  SilentEngine(AudioServerDriver& driver, Format format) : driver_(driver), format_(format) {}
  ~SilentEngine() override { stop(); }

  Format outputFormat() const override { return format_; }
  void attachSilentSource() override {}
  // Zeros are played whatever the volume; nothing to set on the stream.
  void setMainMixerVolume(float) override {}

  std::optional<std::string> start() override {
    if (format_.sampleRate <= 0 || format_.channels == 0) return "no output format";
    ServerLoopLock lock(driver_);
    if (stream_ != nullptr) return std::nullopt;
    {
      std::lock_guard guard(driver_.mutex);
      if (!driver_.connected) return std::string(driver_.serverName()) + " is gone";
      generation_ = driver_.generation;
    }
    // An error or a lost connection stops it, as the platform would.
    stream_ = driver_.makeSilence(format_, [this] { running_.store(false); });
    if (stream_ == nullptr) return "stream not created";
    if (!stream_->connect()) {
      stream_.reset();
      return "stream did not connect";
    }
    running_.store(true);
    return std::nullopt;
  }

  void stop() override {
    ServerLoopLock lock(driver_);
    running_.store(false);
    stream_.reset();
  }

  bool isRunning() const override {
    // A stream of a server that went away never runs again.
    return running_.load() && driver_.liveConnection() == generation_;
  }

 private:
  AudioServerDriver& driver_;
  Format format_;
  std::unique_ptr<SilentStream> stream_;
  std::uint64_t generation_ = 0;
  std::atomic<bool> running_{false};
};

class ServerKeepAlive final : public OutputKeepAlive {
 public:
  explicit ServerKeepAlive(AudioServerDriver& driver) : driver_(driver) {}

  std::unique_ptr<OutputEngine> makeEngine() override {
    OutputEngine::Format format;
    {
      std::lock_guard guard(driver_.mutex);
      if (const auto sink = driver_.deviceLocked(driver_.defaultDeviceLocked(true))) {
        format.sampleRate = sink->rate;
        format.channels = sink->channels;
      }
    }
    return std::make_unique<SilentEngine>(driver_, format);
  }

 private:
  AudioServerDriver& driver_;
};

}  // namespace

std::unique_ptr<OutputKeepAlive> AudioServerDriver::makeKeepAlive() {
  return std::make_unique<ServerKeepAlive>(*this);
}

}  // namespace quorbel::platform
