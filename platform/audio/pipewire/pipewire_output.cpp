// The silence anchor on PipeWire: a playback stream of zeros to the default
// output, so the output keeps running while a capture listens to it.
#include <pipewire/stream.h>
#include <spa/param/audio/format-utils.h>

#include <cstring>

#include "platform/audio/pipewire/pipewire_impl.h"

namespace quorbel::platform {

namespace {

class SilentEngine final : public OutputEngine {
 public:
  SilentEngine(PipeWireAudio::Impl& impl, Format format) : impl_(impl), format_(format) {}
  ~SilentEngine() override { stop(); }

  Format outputFormat() const override { return format_; }
  void attachSilentSource() override {}
  // Zeros are played whatever the volume; nothing to set on the stream.
  void setMainMixerVolume(float) override {}

  std::optional<std::string> start() override {
    if (format_.sampleRate <= 0 || format_.channels == 0) return "no output format";
    LoopLock lock(impl_.loop);
    if (stream_ != nullptr) return std::nullopt;
    {
      std::lock_guard guard(impl_.mutex);
      if (!impl_.connected || impl_.core == nullptr) return "PipeWire is gone";
      generation_ = impl_.generation;
    }
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
        "Communication", PW_KEY_NODE_NAME, "quorbel-keepalive", PW_KEY_NODE_DESCRIPTION,
        "quorbel-keepalive", nullptr);
    stream_ = pw_stream_new(impl_.core, "quorbel-keepalive", props);
    if (stream_ == nullptr) return "stream not created";
    core_ = impl_.core;
    impl_.useCore(core_);
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = onState;
      e.process = onProcess;
      return e;
    }();
    pw_stream_add_listener(stream_, &hook_, &events, this);

    std::uint8_t storage[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage, sizeof storage);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<std::uint32_t>(format_.sampleRate);
    info.channels = std::min<std::uint32_t>(format_.channels, SPA_AUDIO_MAX_CHANNELS);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
      destroyLocked();
      return "stream did not connect";
    }
    running_.store(true);
    return std::nullopt;
  }

  void stop() override {
    LoopLock lock(impl_.loop);
    destroyLocked();
  }

  bool isRunning() const override {
    std::lock_guard guard(impl_.mutex);
    // A stream of a daemon that went away never runs again.
    return running_.load() && impl_.connected && impl_.generation == generation_;
  }

 private:
  void destroyLocked() {
    running_.store(false);
    if (stream_ == nullptr) return;
    spa_hook_remove(&hook_);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
    impl_.releaseCore(core_);
    core_ = nullptr;
  }

  static void onState(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<SilentEngine*>(data);
    // An error or a lost connection stops it, as the platform would.
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
      self->running_.store(false);
    }
  }

  static void onProcess(void* data) {
    auto* self = static_cast<SilentEngine*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
    if (buffer == nullptr) return;
    spa_buffer* b = buffer->buffer;
    if (b->n_datas > 0 && b->datas[0].data != nullptr) {
      spa_data& d = b->datas[0];
      const std::uint32_t stride = static_cast<std::uint32_t>(sizeof(float)) *
                                   std::max<std::uint32_t>(1, self->format_.channels);
      std::uint32_t frames = d.maxsize / stride;
      if (buffer->requested != 0) frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(buffer->requested));
      std::memset(d.data, 0, static_cast<std::size_t>(frames) * stride);
      d.chunk->offset = 0;
      d.chunk->stride = static_cast<std::int32_t>(stride);
      d.chunk->size = frames * stride;
    }
    pw_stream_queue_buffer(self->stream_, buffer);
  }

  PipeWireAudio::Impl& impl_;
  Format format_;
  pw_stream* stream_ = nullptr;
  pw_core* core_ = nullptr;
  std::uint64_t generation_ = 0;
  spa_hook hook_{};
  std::atomic<bool> running_{false};
};

class PipeWireKeepAlive final : public OutputKeepAlive {
 public:
  explicit PipeWireKeepAlive(PipeWireAudio::Impl& impl) : impl_(impl) {}

  std::unique_ptr<OutputEngine> makeEngine() override {
    OutputEngine::Format format;
    {
      std::lock_guard guard(impl_.mutex);
      const pw::Graph& g = impl_.graph;
      if (const pw::NodeEntry* sink = g.deviceByName(g.defaultSink);
          sink != nullptr && g.deviceKind(*sink) == pw::DeviceKind::sink) {
        format.sampleRate = g.rate(*sink);
        format.channels = g.channels(*sink);
      }
    }
    return std::make_unique<SilentEngine>(impl_, format);
  }

 private:
  PipeWireAudio::Impl& impl_;
};

}  // namespace

std::unique_ptr<OutputKeepAlive> PipeWireAudio::Impl::makeKeepAlive() {
  return std::make_unique<PipeWireKeepAlive>(*this);
}

}  // namespace quorbel::platform
