// A real capture on PipeWire against the simulated capture path.
//
// A private headless daemon (tests/support/pipewire_daemon.sh) with the call
// world of the capture tests: 300 Hz into the microphone, a call app playing
// 440 Hz, another process playing 1 kHz. A real CaptureEngine records the call
// app's tap and the microphone for 60 s (QUORBEL_BENCH_SECONDS changes it);
// this process's CPU time per second of recorded audio is measured (the
// daemons and the players are other processes).
//
// Reference: the same engine for the same time on the simulated world, with
// its real-time pump delivering the same call at the same cycle size, in the
// same run. Goal: real CPU per audio second ≤ 1.2 × simulated. Also reported:
// how late the realtime callback ran behind its cycle's time (median, max).
//
// Then the same call on a private headless PulseAudio server
// (tests/support/pulse_daemon.h: its own 300 Hz microphone, our PulseAudio
// call app playing 440 Hz over its second connection, another program 1 kHz)
// recorded through the PulseAudio backend for the same time. Goal: its CPU
// per audio second ≤ 1.2 × the PipeWire backend's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop/capture/audio_device_queries.h"
#include "desktop/capture/capture_engine.h"
#include "platform/audio/pipewire/pipewire_audio.h"
#include "platform/audio/pulse/pulse_audio.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/thread_queue.h"
#include "tests/support/pipewire_daemon.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"
#include "bench/desktop_capture_pipewire/capture_bench_env.h"

namespace {

namespace p = quorbel::platform;
using quorbel::AudioProcess;
using quorbel::CaptureEngine;
using quorbel::CaptureEnvironment;
using quorbel::bench::baseEnv;
using quorbel::bench::processOf;
using quorbel::bench::selfCpu;

const double kSeconds = quorbel::bench::benchSeconds();

struct Run {
  double cpuPerAudioSecond = 0;
  double audioSeconds = 0;
};

Run record(CaptureEnvironment env, const std::optional<AudioProcess>& target,
           const std::filesystem::path& file) {
  CaptureEngine engine(std::move(env));
  const double before = selfCpu();
  engine.start(target, file, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kSeconds * 1000)));
  const auto result = engine.stop();
  const double cpu = selfCpu() - before;
  Run run;
  run.audioSeconds = result ? result->seconds : 0;
  run.cpuPerAudioSecond = run.audioSeconds > 0 ? cpu / run.audioSeconds : 0;
  return run;
}

// The call on PulseAudio; absent (with `why`) when it cannot run here.
std::optional<Run> recordOnPulse(const std::filesystem::path& folder, std::string& why) {
  quorbel::test::PulseDaemon daemon(folder / "pulse");
  if (!daemon.ready()) {
    why = "no PulseAudio server could start: " + daemon.failure();
    return std::nullopt;
  }
  auto audio = p::PulseAudio::connect(5.0);
  if (!audio) {
    why = "the PulseAudio server did not answer";
    return std::nullopt;
  }
  quorbel::test::ChildProgram callApp({QUORBEL_PULSE_CALL, "440", "Call"});
  quorbel::test::ChildProgram player({QUORBEL_PULSE_CALL, "1000", "Player", "play"});
  std::optional<AudioProcess> target;
  for (int i = 0; i < 500 && !target; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    target = processOf(*audio, callApp.pid());
  }
  if (!target) {
    why = "the PulseAudio call app never held the microphone";
    return std::nullopt;
  }
  quorbel::RecordingsStore store;
  CaptureEnvironment env = baseEnv(folder / "pulse-run", store);
  env.hal = audio.get();
  env.hostClock = &audio->hostClock();
  env.outputKeepAlive = &audio->outputKeepAlive();
  env.lidState = &audio->lidState();
  return record(env, target, store.directory() / "rec-pulse.m4a");
}

void BM_RealBesideSimulatedCapture(benchmark::State& state) {
  for (auto _ : state) {
    quorbel::test::TempDir dir;

    // The simulated path first, while no daemon competes for the machine.
    p::SimAudioWorld world(p::SystemClock::shared());
    p::SimDeviceSpec speaker;
    speaker.uid = "spk";
    speaker.name = "Speaker";
    speaker.outputChannels = {2};
    speaker.bufferFrames = 1024;
    world.addDevice(speaker);
    p::SimDeviceSpec mic;
    mic.uid = "mic";
    mic.name = "Microphone";
    mic.inputChannels = {1};
    mic.bufferFrames = 1024;
    mic.input = p::Signal::tone(300, 0.5);
    world.addDevice(mic);
    world.setDefaultOutput("spk");
    world.setDefaultInput("mic");
    p::SimProcessSpec call;
    call.pid = 100;
    call.bundleID = "org.example.call";
    call.runningInput = call.runningOutput = true;
    call.inputDevices = {"mic"};
    call.output = p::Signal::tone(440, 0.5);
    const p::AudioObjectID callID = world.addProcess(call);
    p::SimProcessSpec other = call;
    other.pid = 101;
    other.runningInput = false;
    other.output = p::Signal::tone(1000, 0.5);
    world.addProcess(other);
    world.startRealtimePump();
    quorbel::RecordingsStore simStore;
    CaptureEnvironment simEnv = baseEnv(dir.path() / "sim", simStore);
    simEnv.hal = &world;
    simEnv.hostClock = &world;
    simEnv.outputKeepAlive = &world.outputKeepAlive();
    simEnv.lidState = &world.lidState();
    const Run sim = record(simEnv, AudioProcess{callID, 100, "org.example.call"},
                           simStore.directory() / "rec-sim.m4a");
    world.stopRealtimePump();

    quorbel::test::PipeWireDaemon daemon(dir.path() / "pipewire");
    if (!daemon.ready()) {
      state.SkipWithError(("no PipeWire daemon could start: " + daemon.failure()).c_str());
      return;
    }
    auto audio = p::PipeWireAudio::connect(5.0);
    if (!audio) {
      state.SkipWithError("the daemon did not answer");
      return;
    }
    quorbel::test::ChildProgram feed(
        {QUORBEL_MIC_FIFO_FEED, "300", daemon.micFifo().string()});
    quorbel::test::ChildProgram callApp({QUORBEL_PW_TONE, "call", "440"});
    quorbel::test::ChildProgram player({QUORBEL_PW_TONE, "play", "1000"});
    std::optional<AudioProcess> target;
    for (int i = 0; i < 500 && !target; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      target = processOf(*audio, callApp.pid());
    }
    if (!target) {
      state.SkipWithError("the call app never held the microphone");
      return;
    }
    quorbel::RecordingsStore realStore;
    CaptureEnvironment realEnv = baseEnv(dir.path() / "real", realStore);
    realEnv.hal = audio.get();
    realEnv.hostClock = &audio->hostClock();
    realEnv.outputKeepAlive = &audio->outputKeepAlive();
    realEnv.lidState = &audio->lidState();
    const Run real = record(realEnv, target, realStore.directory() / "rec-real.m4a");
    const auto lateness = audio->callbackLateness();
    audio.reset();
    daemon.stop();

    std::string why;
    const std::optional<Run> pulse = recordOnPulse(dir.path(), why);
    if (!pulse) {
      state.SkipWithError(why.c_str());
      return;
    }
    const double pulseRatio =
        real.cpuPerAudioSecond > 0 ? pulse->cpuPerAudioSecond / real.cpuPerAudioSecond : 0;
    state.counters["pulse_cpu_ms_per_audio_s"] = pulse->cpuPerAudioSecond * 1000;
    state.counters["pulse_audio_s"] = pulse->audioSeconds;
    state.counters["pulse_to_pipewire"] = pulseRatio;

    state.counters["real_cpu_ms_per_audio_s"] = real.cpuPerAudioSecond * 1000;
    state.counters["sim_cpu_ms_per_audio_s"] = sim.cpuPerAudioSecond * 1000;
    state.counters["ratio"] = sim.cpuPerAudioSecond > 0 ? real.cpuPerAudioSecond / sim.cpuPerAudioSecond : 0;
    state.counters["real_audio_s"] = real.audioSeconds;
    state.counters["sim_audio_s"] = sim.audioSeconds;
    state.counters["late_median_ms"] = lateness.medianMs;
    state.counters["late_max_ms"] = lateness.maxMs;
    state.counters["cycles"] = static_cast<double>(lateness.cycles);
    std::printf("real %.3f ms CPU per audio second, simulated %.3f, ratio %.3f (goal <= 1.2); "
                "callback late by median %.3f ms, max %.3f ms over %zu cycles\n",
                real.cpuPerAudioSecond * 1000, sim.cpuPerAudioSecond * 1000,
                sim.cpuPerAudioSecond > 0 ? real.cpuPerAudioSecond / sim.cpuPerAudioSecond : 0,
                lateness.medianMs, lateness.maxMs, lateness.cycles);
    std::printf("PulseAudio %.3f ms CPU per audio second over %.1f s, %.3f x PipeWire "
                "(goal <= 1.2)\n",
                pulse->cpuPerAudioSecond * 1000, pulse->audioSeconds, pulseRatio);
  }
}
BENCHMARK(BM_RealBesideSimulatedCapture)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
