// Small PipeWire clients for the audio tests, each one process:
//   pw_tone play HZ       plays a sine of amplitude 0.5 to the default output
//   pw_tone call HZ [talk|stall] a call app: records the default microphone
//                         and plays a sine of amplitude 0.5 (with "talk", in
//                         speech-like syllables on the first side of the talk
//                         pattern; with "stall", its playback cycle runs late
//                         now and then, past the next cycle's start, as a busy
//                         call app's does)
//   pw_tone monitor       records what the default output plays (its monitor)
// Runs until SIGTERM or SIGINT. A copy started under another name (a call
// application's, say) gives that name as its application id.
#pragma GCC diagnostic ignored "-Wold-style-cast"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <time.h>

#include "tests/support/feeder_priority.h"
#include "tests/support/talk_pattern.h"

namespace {

constexpr std::uint32_t rate = 48000;

struct Tone {
  pw_stream* stream = nullptr;
  spa_hook hook{};
  double frequency = 440;
  double phase = 0;
  bool talk = false;
  bool stall = false;
  std::uint32_t cycles = 0;
  quorbel::test::TalkTime talkTime{0};
};

// How often and how long a stalling call app's playback cycle overruns: a
// little over one 1024-frame cycle, about every two seconds.
constexpr std::uint32_t stallEvery = 94;
constexpr long stallNanos = 30'000'000;

struct Recorder {
  pw_stream* stream = nullptr;
  spa_hook hook{};
};

void playProcess(void* data) {
  auto* tone = static_cast<Tone*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(tone->stream);
  if (buffer == nullptr) return;
  spa_data& d = buffer->buffer->datas[0];
  if (d.data == nullptr) return;
  std::uint32_t frames = d.maxsize / static_cast<std::uint32_t>(sizeof(float));
  if (buffer->requested != 0 && buffer->requested < frames) {
    frames = static_cast<std::uint32_t>(buffer->requested);
  }
  auto* out = static_cast<float*>(d.data);
  const double step = 2.0 * M_PI * tone->frequency / rate;
  const double start = tone->talkTime.next(frames, rate);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double gain = tone->talk ? quorbel::test::talkGainAt(0, start + i / double{rate}) : 1.0;
    out[i] = static_cast<float>(0.5 * gain * std::sin(tone->phase));
    tone->phase = std::fmod(tone->phase + step, 2.0 * M_PI);
  }
  d.chunk->offset = 0;
  d.chunk->stride = sizeof(float);
  d.chunk->size = frames * static_cast<std::uint32_t>(sizeof(float));
  if (tone->stall && ++tone->cycles % stallEvery == 0) {
    timespec pause{0, stallNanos};
    nanosleep(&pause, nullptr);
  }
  pw_stream_queue_buffer(tone->stream, buffer);
}

void recordProcess(void* data) {
  auto* recorder = static_cast<Recorder*>(data);
  if (pw_buffer* buffer = pw_stream_dequeue_buffer(recorder->stream)) {
    pw_stream_queue_buffer(recorder->stream, buffer);
  }
}

const spa_pod* monoFormat(spa_pod_builder& builder) {
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = rate;
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  return spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
}

pw_stream* connectStream(pw_main_loop* loop, const char* name, pw_direction direction,
                         pw_properties* props, spa_hook* hook, const pw_stream_events* events,
                         void* data) {
  pw_stream* stream = pw_stream_new_simple(pw_main_loop_get_loop(loop), name, props, events, data);
  (void)hook;
  std::uint8_t storage[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, storage, sizeof storage);
  const spa_pod* params[1] = {monoFormat(builder)};
  pw_stream_connect(stream, direction, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                 PW_STREAM_FLAG_MAP_BUFFERS |
                                                 PW_STREAM_FLAG_RT_PROCESS),
                    params, 1);
  return stream;
}

void quit(void* data, int) { pw_main_loop_quit(static_cast<pw_main_loop*>(data)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pw_tone play HZ | call HZ | monitor\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::string program = argv[0];
  program = program.substr(program.find_last_of('/') + 1);
  const std::string callID = program == "pw_tone" ? "org.example.call" : program;
  quorbel::test::askForRealtimeScheduling();
  pw_init(&argc, &argv);
  pw_main_loop* loop = pw_main_loop_new(nullptr);
  pw_loop_add_signal(pw_main_loop_get_loop(loop), SIGINT, quit, loop);
  pw_loop_add_signal(pw_main_loop_get_loop(loop), SIGTERM, quit, loop);

  static pw_stream_events playEvents{};
  playEvents.version = PW_VERSION_STREAM_EVENTS;
  playEvents.process = playProcess;
  static pw_stream_events recordEvents{};
  recordEvents.version = PW_VERSION_STREAM_EVENTS;
  recordEvents.process = recordProcess;

  Tone tone;
  Recorder recorder;
  if (mode == "play" || mode == "call") {
    tone.frequency = argc > 2 ? std::atof(argv[2]) : 440.0;
    tone.talk = argc > 3 && std::string(argv[3]) == "talk";
    tone.stall = argc > 3 && std::string(argv[3]) == "stall";
    const std::string name = "tone " + std::to_string(static_cast<int>(tone.frequency));
    tone.stream = connectStream(
        loop, name.c_str(), PW_DIRECTION_OUTPUT,
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                          PW_KEY_MEDIA_ROLE, "Music", PW_KEY_APP_ID,
                          mode == "call" ? callID.c_str() : "org.example.tone",
                          PW_KEY_NODE_LATENCY, "1024/48000", nullptr),
        &tone.hook, &playEvents, &tone);
  }
  if (mode == "call" || mode == "monitor") {
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Communication",
                                             PW_KEY_NODE_LATENCY, "1024/48000", nullptr);
    if (mode == "call") {
      pw_properties_set(props, PW_KEY_APP_ID, callID.c_str());
    } else {
      pw_properties_set(props, PW_KEY_APP_ID, "org.example.recorder");
      pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    }
    recorder.stream = connectStream(loop, "capture", PW_DIRECTION_INPUT, props, &recorder.hook,
                                    &recordEvents, &recorder);
  }
  if (tone.stream == nullptr && recorder.stream == nullptr) {
    std::fprintf(stderr, "pw_tone: unknown mode %s\n", mode.c_str());
    return 2;
  }
  pw_main_loop_run(loop);
  if (tone.stream != nullptr) pw_stream_destroy(tone.stream);
  if (recorder.stream != nullptr) pw_stream_destroy(recorder.stream);
  pw_main_loop_destroy(loop);
  pw_deinit();
  return 0;
}
