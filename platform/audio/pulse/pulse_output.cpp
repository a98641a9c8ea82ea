// The silence anchor on PulseAudio: a playback stream of zeros to the
// default sink, so the sink keeps running while a capture listens to it.
#include <algorithm>
#include <vector>

#include "platform/audio/pulse/pulse_impl.h"

namespace quorbel::platform {

namespace {

class SilentEngine final : public OutputEngine {
 public:
  SilentEngine(PulseAudio::Impl& impl, Format format) : impl_(impl), format_(format) {}
  ~SilentEngine() override { stop(); }

  Format outputFormat() const override { return format_; }
  void attachSilentSource() override {}
  // Zeros are played whatever the volume; nothing to set on the stream.
  void setMainMixerVolume(float) override {}

  std::optional<std::string> start() override {
    if (format_.sampleRate <= 0 || format_.channels == 0) return "no output format";
    PulseLoopLock lock(impl_.loop);
    if (stream_ != nullptr) return std::nullopt;
    {
      std::lock_guard guard(impl_.mutex);
      if (!impl_.connected || impl_.context == nullptr) return "PulseAudio is gone";
      generation_ = impl_.generation;
    }
    const auto channels = static_cast<std::uint8_t>(std::min(format_.channels, 32u));
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format_.sampleRate),
                              channels};
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "quorbel-keepalive");
    stream_ = pa_stream_new_with_proplist(impl_.context, "quorbel-keepalive", &spec, nullptr, props);
    pa_proplist_free(props);
    if (stream_ == nullptr) return "stream not created";
    pa_stream_set_write_callback(stream_, onWrite, this);
    pa_stream_set_state_callback(stream_, onState, this);
    if (pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr,
                                   nullptr) < 0) {
      destroyLocked();
      return "stream did not connect";
    }
    running_.store(true);
    return std::nullopt;
  }

  void stop() override {
    PulseLoopLock lock(impl_.loop);
    destroyLocked();
  }

  bool isRunning() const override {
    // A stream of a server that went away never runs again.
    return running_.load() && impl_.liveGeneration.load() == generation_;
  }

 private:
  void destroyLocked() {
    running_.store(false);
    releasePulseStream(stream_);
  }

  static void onState(pa_stream* stream, void* data) {
    auto* self = static_cast<SilentEngine*>(data);
    // An error or a lost connection stops it, as the platform would.
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->running_.store(false);
  }

  static void onWrite(pa_stream* stream, std::size_t bytes, void*) {
    while (bytes > 0) {
      void* buffer = nullptr;
      std::size_t size = bytes;
      if (pa_stream_begin_write(stream, &buffer, &size) < 0 || buffer == nullptr || size == 0) {
        return;
      }
      std::fill_n(static_cast<char*>(buffer), size, '\0');
      pa_stream_write(stream, buffer, size, nullptr, 0, PA_SEEK_RELATIVE);
      bytes -= std::min(bytes, size);
    }
  }

  PulseAudio::Impl& impl_;
  Format format_;
  pa_stream* stream_ = nullptr;
  std::uint64_t generation_ = 0;
  std::atomic<bool> running_{false};
};

class PulseKeepAlive final : public OutputKeepAlive {
 public:
  explicit PulseKeepAlive(PulseAudio::Impl& impl) : impl_(impl) {}

  std::unique_ptr<OutputEngine> makeEngine() override {
    OutputEngine::Format format;
    {
      std::lock_guard guard(impl_.mutex);
      if (const pa::DeviceEntry* sink = impl_.world.sinkByName(impl_.world.defaultSink)) {
        format.sampleRate = sink->rate;
        format.channels = sink->channels;
      }
    }
    return std::make_unique<SilentEngine>(impl_, format);
  }

 private:
  PulseAudio::Impl& impl_;
};

}  // namespace

std::unique_ptr<OutputKeepAlive> makePulseOutputKeepAlive(PulseAudio::Impl& impl) {
  return std::make_unique<PulseKeepAlive>(impl);
}

}  // namespace quorbel::platform
