// The silence anchor's stream on PipeWire: zeros to the default output.
#include <pipewire/stream.h>
#include <spa/param/audio/format-utils.h>

#include <cstring>

#include "platform/audio/pipewire/pipewire_impl.h"

namespace quorbel::platform {

namespace {

class PipeWireSilence final : public SilentStream {
 public:
  PipeWireSilence(PipeWireAudio::Impl& impl, OutputEngine::Format format,
                  std::function<void()> stopped)
      : impl_(impl), format_(format), stopped_(std::move(stopped)) {}

  ~PipeWireSilence() override {
    if (stream_ == nullptr) return;
    spa_hook_remove(&hook_);
    pw_stream_destroy(stream_);
    impl_.releaseCore(core_);
  }

  PipeWireSilence(const PipeWireSilence&) = delete;
  PipeWireSilence& operator=(const PipeWireSilence&) = delete;

  bool open() {
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
        "Communication", PW_KEY_NODE_NAME, "quorbel-keepalive", PW_KEY_NODE_DESCRIPTION,
        "quorbel-keepalive", nullptr);
    stream_ = pw_stream_new(impl_.core, "quorbel-keepalive", props);
    if (stream_ == nullptr) return false;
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
    return true;
  }

  bool connect() override {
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
    return pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) >= 0;
  }

 private:
  static void onState(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<PipeWireSilence*>(data);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) self->stopped_();
  }

  static void onProcess(void* data) {
    auto* self = static_cast<PipeWireSilence*>(data);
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
  OutputEngine::Format format_;
  std::function<void()> stopped_;
  pw_stream* stream_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook hook_{};
};

}  // namespace

std::uint64_t PipeWireAudio::Impl::liveConnection() const {
  std::lock_guard guard(mutex);
  return connected ? generation : 0;
}

std::unique_ptr<SilentStream> PipeWireAudio::Impl::makeSilence(const OutputEngine::Format& format,
                                                              std::function<void()> stopped) {
  auto stream = std::make_unique<PipeWireSilence>(*this, format, std::move(stopped));
  if (!stream->open()) return nullptr;
  return stream;
}

}  // namespace quorbel::platform
