// The silence anchor's stream on PulseAudio: zeros to the default sink.
#include <algorithm>

#include "platform/audio/pulse/pulse_impl.h"

namespace quorbel::platform {

namespace {

class PulseSilence final : public SilentStream {
 public:
  explicit PulseSilence(std::function<void()> stopped) : stopped_(std::move(stopped)) {}

  ~PulseSilence() override { releasePulseStream(stream_); }

  PulseSilence(const PulseSilence&) = delete;
  PulseSilence& operator=(const PulseSilence&) = delete;

  bool open(pa_context* context, const OutputEngine::Format& format) {
    const auto channels = static_cast<std::uint8_t>(std::min(format.channels, 32u));
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format.sampleRate),
                              channels};
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "quorbel-keepalive");
    stream_ = pa_stream_new_with_proplist(context, "quorbel-keepalive", &spec, nullptr, props);
    pa_proplist_free(props);
    if (stream_ == nullptr) return false;
    pa_stream_set_write_callback(stream_, onWrite, this);
    pa_stream_set_state_callback(stream_, onState, this);
    return true;
  }

  bool connect() override {
    return pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr,
                                      nullptr) >= 0;
  }

 private:
  static void onState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseSilence*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->stopped_();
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

  std::function<void()> stopped_;
  pa_stream* stream_ = nullptr;
};

}  // namespace

std::uint64_t PulseAudio::Impl::liveConnection() const { return liveGeneration.load(); }

std::unique_ptr<SilentStream> PulseAudio::Impl::makeSilence(const OutputEngine::Format& format,
                                                           std::function<void()> stopped) {
  auto stream = std::make_unique<PulseSilence>(std::move(stopped));
  if (!stream->open(context, format)) return nullptr;
  return stream;
}

}  // namespace quorbel::platform
