// A call app that speaks PulseAudio the way a browser's audio service does:
// one process with two connections to the sound server, "NAME input"
// recording the default microphone and "NAME" playing a sine of amplitude
// 0.5 (with "talk", in speech-like syllables on the first side of the talk
// pattern). Both connections report this process's pid and executable
// name, as every PulseAudio client does. With "play" it only plays; with
// "late" its playing connection opens two seconds after the recording one,
// as a far side that joins a call already under way; with "idle" it never
// connects (another window of the same program, silent). With
// PULSE_CALL_PLAYBACK_MS in its environment, its playing connection keeps
// that much queued instead (a call app that buffers its far side more).
//   pulse_call HZ NAME [talk|play|late|idle]
// Runs until SIGTERM or SIGINT.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/feeder_priority.h"
#include "tests/support/talk_pattern.h"

namespace {

constexpr std::uint32_t rate = 48000;
constexpr std::size_t chunk = 480;  // 10 ms

volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

pa_simple* open(const std::string& client, pa_stream_direction_t direction, const char* stream) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
  const std::uint32_t bytes = static_cast<std::uint32_t>(chunk * sizeof(float));
  // Short buffers: the far side is heard while it plays, not seconds later.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = bytes * 5;
  const char* playbackMs = std::getenv("PULSE_CALL_PLAYBACK_MS");
  if (direction == PA_STREAM_PLAYBACK && playbackMs != nullptr && std::atoi(playbackMs) > 0) {
    attr.tlength = static_cast<std::uint32_t>(std::atoi(playbackMs)) * rate / 1000 *
                   static_cast<std::uint32_t>(sizeof(float));
  }
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = bytes * 2;
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, client.c_str(), direction, nullptr, stream, &spec, nullptr,
                               &attr, &error);
  if (s == nullptr) std::fprintf(stderr, "pulse_call: %s: %s\n", client.c_str(), pa_strerror(error));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: pulse_call HZ NAME [talk|play|late|idle]\n");
    return 2;
  }
  const double frequency = std::atof(argv[1]);
  const std::string name = argv[2];
  const std::string mode = argc == 4 ? argv[3] : "";
  const bool talk = mode == "talk";
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  if (mode == "idle") {
    while (stopping == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
  }
  quorbel::test::askForRealtimeScheduling();
  pa_simple* input = mode == "play" ? nullptr : open(name + " input", PA_STREAM_RECORD, "capture");
  if (input == nullptr && mode != "play") return 1;
  std::atomic<bool> failed{false};
  std::thread recorder([&] {
    std::vector<float> samples(chunk);
    int error = 0;
    while (stopping == 0 && input != nullptr) {
      if (pa_simple_read(input, samples.data(), samples.size() * sizeof(float), &error) < 0) {
        failed = true;
        return;
      }
    }
  });
  if (mode == "late") {
    for (int i = 0; i < 200 && stopping == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pa_simple* output = stopping == 0 ? open(name, PA_STREAM_PLAYBACK, "far side") : nullptr;
  if (output == nullptr) stopping = 1;
  std::vector<float> samples(chunk);
  double phase = 0;
  const double step = 2.0 * M_PI * frequency / rate;
  int error = 0;
  quorbel::test::TalkTime talkTime{0};
  while (stopping == 0 && !failed && output != nullptr) {
    const double start = talkTime.next(samples.size(), rate);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double gain =
          talk ? quorbel::test::talkGainAt(0, start + static_cast<double>(i) / rate) : 1.0;
      samples[i] = static_cast<float>(0.5 * gain * std::sin(phase));
      phase = std::fmod(phase + step, 2.0 * M_PI);
    }
    if (pa_simple_write(output, samples.data(), samples.size() * sizeof(float), &error) < 0) break;
  }
  stopping = 1;
  recorder.join();
  if (input != nullptr) pa_simple_free(input);
  if (output != nullptr) pa_simple_free(output);
  return failed || output == nullptr ? 1 : 0;
}
