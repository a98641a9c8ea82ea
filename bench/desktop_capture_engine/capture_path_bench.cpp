// The capture path against the AAC encoder alone.
//
// One hour of a simulated call in virtual time goes through a real
// CaptureEngine: IO callback → ring → 30 ms drain → level windows → talk
// meter → AacWriter, with the device watch ticking every second. The audio
// server is the simulated one, except that IO cycles replay pre-rendered
// buffers, so rendering the simulation costs nothing here.
//
// Reference: the same hour of (microphone, call) pairs piped into
// `ffmpeg -f f32le -ar 48000 -ac 2 -i - -c:a aac -b:a 64k <out.m4a>`, its CPU
// time taken from the child's resource usage. The writer alone on the same
// audio in the drain's 30 ms chunks is measured too, to show what the ring,
// drain, levels and talk meter add. Goal: path CPU ≤ 1.15 × ffmpeg CPU.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "desktop/capture/capture_engine.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/manual_loop.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace p = quorbel::platform;

constexpr std::uint32_t kCycle = 512;
constexpr std::size_t kLoopCycles = 937;  // about 10 s of distinct audio, then repeated
constexpr std::size_t kLoopFrames = kLoopCycles * kCycle;
// One hour; QUORBEL_BENCH_SECONDS shortens it for profiling.
const std::size_t kHourFrames = [] {
  const char* seconds = std::getenv("QUORBEL_BENCH_SECONDS");
  return 48000ull * (seconds != nullptr ? std::stoull(seconds) : 3600ull);
}();
const std::size_t kHourCycles = kHourFrames / kCycle;

double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double selfCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return cpuSeconds(u);
}

struct Audio {
  std::vector<float> mic;          // mono
  std::vector<float> tap;          // stereo, as the tap delivers it
  std::vector<float> interleaved;  // (mic, call) pairs, as the file gets them

  Audio() {
    const auto user = p::Signal::speech(0.3, 7);
    const auto other = p::Signal::speech(0.5, 3);
    mic.resize(kLoopFrames);
    tap.resize(2 * kLoopFrames);
    interleaved.resize(2 * kLoopFrames);
    for (std::size_t i = 0; i < kLoopFrames; ++i) {
      const double t = static_cast<double>(i) / 48000.0;
      mic[i] = user.valueAt(t);
      tap[2 * i] = tap[2 * i + 1] = other.valueAt(t);
      interleaved[2 * i] = mic[i];
      interleaved[2 * i + 1] = tap[2 * i];
    }
  }
};

Audio& audio() {
  static Audio a;
  return a;
}

fs::path folder() {
  static const fs::path f = [] {
    char pattern[] = "/tmp/quorbel-capture-bench-XXXXXX";
    return fs::path(::mkdtemp(pattern));
  }();
  return f;
}

// The simulated server with the IO procs taken over: the bench calls the
// blocks itself with the replayed buffers.
class ReplayHal final : public p::AudioHal {
 public:
  explicit ReplayHal(p::SimAudioWorld& world) : world_(world) {}

  void cycle(std::uint64_t host, std::size_t index) {
    const std::size_t at = (index % kLoopCycles) * kCycle;
    p::AudioBuffer buffers[2] = {
        {1, kCycle * 4, audio().mic.data() + at},
        {2, kCycle * 8, audio().tap.data() + 2 * at},
    };
    const p::AudioBufferList list{2, buffers};
    const p::AudioTimeStamp stamp{static_cast<double>(index * kCycle), host,
                                  p::kTimeStampHostTimeValid};
    for (auto& [id, proc] : procs_) {
      if (proc.running) proc.block(stamp, list, stamp);
    }
  }

  bool hasProperty(p::AudioObjectID o, const p::PropertyAddress& a) const override {
    return world_.hasProperty(o, a);
  }
  p::OSStatus getPropertyDataSize(p::AudioObjectID o, const p::PropertyAddress& a,
                                  std::uint32_t& size) const override {
    return world_.getPropertyDataSize(o, a, size);
  }
  p::OSStatus getPropertyData(p::AudioObjectID o, const p::PropertyAddress& a,
                              std::uint32_t& size, void* data) const override {
    return world_.getPropertyData(o, a, size, data);
  }
  p::OSStatus getPropertyString(p::AudioObjectID o, const p::PropertyAddress& a,
                                std::optional<std::string>& value) const override {
    return world_.getPropertyString(o, a, value);
  }
  p::OSStatus setPropertyData(p::AudioObjectID o, const p::PropertyAddress& a,
                              std::uint32_t size, const void* data) override {
    return world_.setPropertyData(o, a, size, data);
  }
  p::OSStatus createProcessTap(const p::TapDescription& d, p::AudioObjectID& tap) override {
    return world_.createProcessTap(d, tap);
  }
  p::OSStatus destroyProcessTap(p::AudioObjectID tap) override {
    return world_.destroyProcessTap(tap);
  }
  p::OSStatus createAggregateDevice(const p::AggregateDeviceDescription& d,
                                    p::AudioObjectID& device) override {
    return world_.createAggregateDevice(d, device);
  }
  p::OSStatus destroyAggregateDevice(p::AudioObjectID device) override {
    return world_.destroyAggregateDevice(device);
  }
  p::OSStatus createIOProcID(p::AudioObjectID, p::AudioDeviceIOBlock block,
                             p::AudioDeviceIOProcID& proc) override {
    proc = next_++;
    procs_[proc] = {std::move(block), false};
    return p::status::ok;
  }
  p::OSStatus destroyIOProcID(p::AudioObjectID, p::AudioDeviceIOProcID proc) override {
    procs_.erase(proc);
    return p::status::ok;
  }
  p::OSStatus deviceStart(p::AudioObjectID, p::AudioDeviceIOProcID proc) override {
    procs_[proc].running = true;
    return p::status::ok;
  }
  p::OSStatus deviceStop(p::AudioObjectID, p::AudioDeviceIOProcID proc) override {
    procs_[proc].running = false;
    return p::status::ok;
  }

 private:
  struct Proc {
    p::AudioDeviceIOBlock block;
    bool running = false;
  };
  p::SimAudioWorld& world_;
  std::map<p::AudioDeviceIOProcID, Proc> procs_;
  p::AudioDeviceIOProcID next_ = 1;
};

double pathCpu = 0;
double writerCpu = 0;
double ffmpegCpu = 0;
double pathAudioSeconds = 0;
// The least CPU each side needed over the rounds: other work on the machine
// only ever adds to a run.
double bestPath = 0;
double bestWriter = 0;
double bestFfmpeg = 0;

void keepBest(double& best, double value) {
  if (value > 0 && (best == 0 || value < best)) best = value;
}

void BM_CapturePath(benchmark::State& state) {
  audio();
  for (auto _ : state) {
    p::ManualClock clock;
    p::SimAudioWorld world(clock);
    p::SimDeviceSpec speakers;
    speakers.uid = "spk";
    speakers.name = "Built-in Output";
    speakers.outputChannels = {2};
    world.addDevice(speakers);
    p::SimDeviceSpec mic;
    mic.uid = "mic";
    mic.name = "Built-in Microphone";
    mic.inputChannels = {1};
    world.addDevice(mic);
    world.setDefaultOutput("spk");
    world.setDefaultInput("mic");
    ReplayHal hal(world);
    p::ManualLoop loop(clock);
    quorbel::RecordingsStore store;
    store.root = folder() / "recordings";
    quorbel::CaptureEnvironment env;
    env.hal = &hal;
    env.hostClock = &world;
    env.outputKeepAlive = &world.outputKeepAlive();
    env.lidState = &world.lidState();
    env.clock = &clock;
    env.drainQueue = std::make_shared<p::ManualQueue>(loop);
    env.reports = {[](auto&&...) {}, [](auto&&...) {}, [](auto&&...) {}};
    store.env.reports = env.reports;
    env.store = &store;
    quorbel::CaptureEngine engine(env);

    const double before = selfCpu();
    engine.start(std::nullopt, store.directory() / "hour.m4a", true);
    for (std::size_t i = 0; i < kHourCycles; ++i) {
      const std::uint64_t host = static_cast<std::uint64_t>(clock.uptimeNanos());
      clock.advanceNanos(static_cast<std::int64_t>(kCycle) * 1'000'000'000 / 48000);
      hal.cycle(host, i);
      loop.runPending();
    }
    const auto result = engine.stop();
    pathCpu = selfCpu() - before;
    keepBest(bestPath, pathCpu);
    if (!result || result->writeFailed) state.SkipWithError("capture failed");
    pathAudioSeconds = result ? result->seconds : 0;
  }
  state.counters["cpu_s"] = pathCpu;
  state.counters["audio_s"] = pathAudioSeconds;
}

void BM_WriterAlone(benchmark::State& state) {
  audio();
  quorbel::CaptureReports quiet{[](auto&&...) {}, [](auto&&...) {}, [](auto&&...) {}};
  constexpr std::size_t chunk = 1440;
  std::vector<float> pairs(2 * chunk);
  for (auto _ : state) {
    const double before = selfCpu();
    quorbel::AacWriter writer(folder() / "writer.m4a", quiet);
    for (std::size_t at = 0; at < kHourFrames; at += chunk) {
      for (std::size_t i = 0; i < chunk; ++i) {
        const std::size_t f = (at + i) % kLoopFrames;
        pairs[2 * i] = audio().interleaved[2 * f];
        pairs[2 * i + 1] = audio().interleaved[2 * f + 1];
      }
      writer.append(pairs, 48000);
    }
    writer.close();
    writerCpu = selfCpu() - before;
    keepBest(bestWriter, writerCpu);
    if (writer.failed()) state.SkipWithError("writer failed");
  }
  state.counters["cpu_s"] = writerCpu;
}

void BM_FfmpegCli(benchmark::State& state) {
  audio();
  const std::string output = (folder() / "ffmpeg.m4a").string();
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                                   "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", "-",
                                   "-c:a", "aac", "-b:a", "64k", output};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (spawned != 0) {
      ::close(fds[1]);
      state.SkipWithError("ffmpeg not found");
      break;
    }
    const auto* bytes = reinterpret_cast<const char*>(audio().interleaved.data());
    const std::size_t loopBytes = audio().interleaved.size() * sizeof(float);
    std::size_t left = kHourFrames * 2 * sizeof(float);
    while (left > 0) {
      const std::size_t n = std::min(left, loopBytes);
      std::size_t done = 0;
      while (done < n) {
        const ssize_t w = ::write(fds[1], bytes + done, n - done);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
      }
      if (done < n) break;
      left -= n;
    }
    ::close(fds[1]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    ffmpegCpu = cpuSeconds(usage);
    keepBest(bestFfmpeg, ffmpegCpu);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("ffmpeg failed");
  }
  state.counters["cpu_s"] = ffmpegCpu;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The sides take turns, so a change in the machine's load hits all of them.
  const char* roundsText = std::getenv("QUORBEL_BENCH_ROUNDS");
  const int rounds = roundsText != nullptr ? std::atoi(roundsText) : 3;
  for (int round = 1; round <= rounds; ++round) {
    const std::string suffix = "/hour/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("BM_CapturePath" + suffix).c_str(), BM_CapturePath)
        ->Unit(benchmark::kMillisecond)->Iterations(1);
    benchmark::RegisterBenchmark(("BM_WriterAlone" + suffix).c_str(), BM_WriterAlone)
        ->Unit(benchmark::kMillisecond)->Iterations(1);
    benchmark::RegisterBenchmark(("BM_FfmpegCli" + suffix).c_str(), BM_FfmpegCli)
        ->Unit(benchmark::kMillisecond)->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  if (bestPath > 0 && bestFfmpeg > 0 && bestWriter > 0) {
    const double hours = static_cast<double>(kHourFrames) / (48000.0 * 3600);
    std::printf("CPU seconds per hour of audio (best of %d): capture path %.2f, "
                "AacWriter alone %.2f, ffmpeg CLI %.2f\n",
                rounds, bestPath / hours, bestWriter / hours, bestFfmpeg / hours);
    std::printf("capture path / ffmpeg CLI: %.3fx (goal <= 1.15)\n", bestPath / bestFfmpeg);
    std::printf("ring, drain, levels and talk meter add %.1f%% to the writer alone\n",
                100.0 * (bestPath - bestWriter) / bestWriter);
  }
  std::error_code ec;
  fs::remove_all(folder(), ec);
  benchmark::Shutdown();
  return 0;
}
