// What the capture benchmarks share: the capture's surroundings with nothing
// pinned, the call application found by its pid among the audio processes
// (and its sink input on PulseAudio), and this process's own CPU time.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/capture/audio_device_queries.h"
#include "desktop/capture/capture_engine.h"
#include "platform/runloop/thread_queue.h"
#include "tests/support/pipewire_daemon.h"

namespace quorbel::bench {

// How long each recording lasts; QUORBEL_BENCH_SECONDS shortens a trial run.
inline double benchSeconds() {
  const char* seconds = std::getenv("QUORBEL_BENCH_SECONDS");
  return seconds != nullptr ? std::stod(seconds) : 60.0;
}

inline double secondsOf(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

inline double selfCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return secondsOf(u.ru_utime) + secondsOf(u.ru_stime);
}

inline CaptureEnvironment baseEnv(const std::filesystem::path& folder, RecordingsStore& store) {
  store.root = folder / "recordings";
  CaptureEnvironment env;
  env.drainQueue = std::make_shared<platform::ThreadQueue>("com.quorbel.capture.drain");
  env.store = &store;
  env.pinnedMicUID = [] { return std::string(); };
  env.phoneMicHolders = [] { return std::vector<std::string>{}; };
  return env;
}

// The audio process of `pid` once it holds an input, as the detector would
// name it.
inline std::optional<AudioProcess> processOf(const platform::AudioHal& hal, pid_t pid) {
  namespace p = platform;
  for (std::uint32_t id : audioPropertyArray<std::uint32_t>(hal, p::kAudioSystemObject, p::selector::processes,
                                                            p::scope::global)) {
    std::int32_t found = -1;
    std::uint32_t size = sizeof found;
    std::uint32_t input = 0;
    std::uint32_t inputSize = sizeof input;
    if (hal.getPropertyData(id, {p::selector::processPID}, size, &found) == p::status::ok && found == pid &&
        hal.getPropertyData(id, {p::selector::processIsRunningInput}, inputSize, &input) == p::status::ok &&
        input == 1) {
      return AudioProcess{id, found, "org.example.call"};
    }
  }
  return std::nullopt;
}

// The same, waited for: at most 10 s.
template <typename Audio>
std::optional<AudioProcess> waitForHolder(const Audio& audio, pid_t pid) {
  std::optional<AudioProcess> target;
  for (int i = 0; i < 500 && !target; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    target = processOf(audio, pid);
  }
  return target;
}

// The PulseAudio sink input the process `pid` plays through.
inline std::optional<std::uint32_t> sinkInputOf(pid_t pid) {
  std::string listing;
  if (test::runCommand({"pactl", "list", "sink-inputs"}, &listing) != 0) return std::nullopt;
  std::istringstream lines(listing);
  std::string line;
  std::optional<std::uint32_t> current;
  const std::string wanted = "application.process.id = \"" + std::to_string(pid) + "\"";
  while (std::getline(lines, line)) {
    if (line.rfind("Sink Input #", 0) == 0) current = static_cast<std::uint32_t>(std::stoul(line.substr(12)));
    if (current && line.find(wanted) != std::string::npos) return current;
  }
  return std::nullopt;
}

}  // namespace quorbel::bench
