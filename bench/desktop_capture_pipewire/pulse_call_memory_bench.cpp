// How the memory of a recording grows over a long PulseAudio call, beside a
// stock recorder of the same call.
//
// A private headless PulseAudio server (tests/support/pulse_daemon.h), a call
// app playing 440 Hz and recording the 300 Hz microphone, another program
// playing 1 kHz. For QUORBEL_BENCH_SECONDS (default 60 s; a long call is
// 600 or more) a real CaptureEngine records the call and, at the same time,
// two `parec` record the same two streams (the microphone, and a monitor
// stream of the call app's sink input) into /dev/null.
//
// Every few seconds the resident pages of this process and of the stock
// recorders are read from /proc/PID/smaps, mapping by mapping: the memory
// pools libpulse shares with the server (memfd or /dev/shm mappings, told
// apart by their inode: the server's pool that every client maps, the
// pools of each client's own), anonymous memory (the heap among it), the
// rest. Prints for each what it grew by a minute once the first fifth of
// the call was over, and the program's heap in use (mallinfo2). A pool's
// pages count once they are touched: a pool that grows in the stock
// recorder as it does in the program is the server's way of handing audio
// over, not something the program holds.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/desktop_capture_pipewire/capture_bench_env.h"
#include "desktop/capture/capture_engine.h"
#include "platform/audio/pulse/pulse_audio.h"
#include "tests/support/pipewire_daemon.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace p = quorbel::platform;
using quorbel::CaptureEngine;
using quorbel::CaptureEnvironment;

const double kSeconds = quorbel::bench::benchSeconds();
constexpr auto kSampleEvery = std::chrono::seconds(5);

// Resident kB of one process by kind of mapping; pools by inode.
struct Resident {
  std::map<std::string, double> pools;  // "memfd 1234" or "shm 1234"
  double anon = 0;
  double other = 0;
  double pooled() const {
    double sum = 0;
    for (const auto& [name, kib] : pools) sum += kib;
    return sum;
  }
};

std::optional<Resident> residentOf(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  if (!smaps) return std::nullopt;
  Resident r;
  std::string line;
  double* into = nullptr;
  std::string pool;
  while (std::getline(smaps, line)) {
    const auto dash = line.find('-');
    const bool header = dash != std::string::npos && dash > 0 &&
                        line.find_first_not_of("0123456789abcdef") == dash;
    if (header) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, name;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, name);
      pool.clear();
      if (name.find("memfd:pulseaudio") != std::string::npos) pool = "memfd " + inode;
      if (name.find("pulse-shm") != std::string::npos) pool = "shm " + inode;
      if (!pool.empty()) {
        into = &r.pools[pool];
      } else if (name.empty() || name == "[heap]" || name.rfind("[anon", 0) == 0) {
        into = &r.anon;
      } else {
        into = &r.other;
      }
      continue;
    }
    if (into != nullptr && line.rfind("Rss:", 0) == 0) {
      std::istringstream value(line.substr(4));
      double kib = 0;
      value >> kib;
      *into += kib;
    }
  }
  return r;
}

double heapKiB() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / 1024;
}

struct Sample {
  double at = 0;  // seconds into the call
  Resident program;
  std::vector<Resident> stock;
  double heap = 0;
};

// kB a minute from `early` to `late`.
double perMinute(double early, double late, const Sample& a, const Sample& b) {
  return (late - early) / ((b.at - a.at) / 60);
}

void report(benchmark::State& state, const Sample& early, const Sample& late,
            const std::set<std::string>& serverPools) {
  std::printf("PulseAudio call of %.0f s, growth from %.0f s to %.0f s, kB a minute:\n", kSeconds,
              early.at, late.at);
  auto pools = [&](const char* who, const Resident& a, const Resident& b) {
    for (const auto& [name, kib] : b.pools) {
      const double before = a.pools.contains(name) ? a.pools.at(name) : 0;
      std::printf("  %-8s pool %-14s (%s) %8.0f -> %8.0f kB, %+7.1f/min\n", who, name.c_str(),
                  serverPools.contains(name) ? "the server's, mapped by every client" : "its own",
                  before, kib, perMinute(before, kib, early, late));
    }
  };
  pools("program", early.program, late.program);
  for (std::size_t i = 0; i < late.stock.size(); ++i) {
    pools(i == 0 ? "parec mic" : "parec tap", early.stock[i], late.stock[i]);
  }
  const double programPools = perMinute(early.program.pooled(), late.program.pooled(), early, late);
  const double programAnon = perMinute(early.program.anon, late.program.anon, early, late);
  const double heap = perMinute(early.heap, late.heap, early, late);
  double stockPools = 0;
  for (std::size_t i = 0; i < late.stock.size(); ++i) {
    stockPools += perMinute(early.stock[i].pooled(), late.stock[i].pooled(), early, late);
  }
  std::printf("  program: pools %+.1f, anonymous %+.1f (heap in use %+.1f), other %+.1f\n",
              programPools, programAnon, heap,
              perMinute(early.program.other, late.program.other, early, late));
  std::printf("  both parec together: pools %+.1f\n", stockPools);
  state.counters["program_pools_kib_per_min"] = programPools;
  state.counters["program_anon_kib_per_min"] = programAnon;
  state.counters["program_heap_kib_per_min"] = heap;
  state.counters["stock_pools_kib_per_min"] = stockPools;
}

void BM_PulseCallMemoryBesideParec(benchmark::State& state) {
  for (auto _ : state) {
    quorbel::test::TempDir dir;
    quorbel::test::PulseDaemon daemon(dir.path() / "pulse");
    if (!daemon.ready()) {
      state.SkipWithError(("no PulseAudio server could start: " + daemon.failure()).c_str());
      return;
    }
    auto audio = p::PulseAudio::connect(5.0);
    if (!audio) {
      state.SkipWithError("the PulseAudio server did not answer");
      return;
    }
    quorbel::test::ChildProgram callApp({QUORBEL_PULSE_CALL, "440", "Call"});
    quorbel::test::ChildProgram player({QUORBEL_PULSE_CALL, "1000", "Player", "play"});
    const auto target = quorbel::bench::waitForHolder(*audio, callApp.pid());
    const auto sinkInput = quorbel::bench::sinkInputOf(callApp.pid());
    if (!target || !sinkInput) {
      state.SkipWithError("the PulseAudio call app never held the microphone and played");
      return;
    }
    quorbel::RecordingsStore store;
    CaptureEnvironment env = quorbel::bench::baseEnv(dir.path() / "run", store);
    env.hal = audio.get();
    env.hostClock = &audio->hostClock();
    env.outputKeepAlive = &audio->outputKeepAlive();
    env.lidState = &audio->lidState();
    CaptureEngine engine(std::move(env));
    engine.start(*target, store.directory() / "rec.m4a", true);
    std::vector<std::unique_ptr<quorbel::test::ChildProgram>> stock;
    stock.push_back(std::make_unique<quorbel::test::ChildProgram>(std::vector<std::string>{
        "parec", "--raw", "--device=test-microphone", "--format=float32le", "--rate=48000",
        "--channels=1", "/dev/null"}));
    stock.push_back(std::make_unique<quorbel::test::ChildProgram>(std::vector<std::string>{
        "parec", "--raw", "--device=test-speaker.monitor",
        "--monitor-stream=" + std::to_string(*sinkInput), "--format=float32le", "--rate=48000",
        "--channels=2", "/dev/null"}));
    const auto started = std::chrono::steady_clock::now();
    const auto end = started + std::chrono::milliseconds(static_cast<int>(kSeconds * 1000));
    std::vector<Sample> samples;
    bool lost = false;
    for (auto next = started + kSampleEvery; next <= end && !lost; next += kSampleEvery) {
      std::this_thread::sleep_until(next);
      Sample s;
      s.at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      s.program = residentOf(::getpid()).value_or(Resident{});
      s.heap = heapKiB();
      for (const auto& tool : stock) {
        const auto r = residentOf(tool->pid());
        lost = lost || !r;
        s.stock.push_back(r.value_or(Resident{}));
      }
      samples.push_back(std::move(s));
    }
    const auto result = engine.stop();
    if (lost || samples.size() < 5 || !result) {
      state.SkipWithError(lost ? "a stock recorder ended during the call"
                               : "the call was too short to measure, or nothing was recorded");
      return;
    }
    // The server's pool is the one every client maps.
    std::set<std::string> serverPools;
    for (const auto& [name, kib] : samples.back().program.pools) {
      bool everywhere = true;
      for (const auto& r : samples.back().stock) everywhere = everywhere && r.pools.contains(name);
      if (everywhere) serverPools.insert(name);
    }
    const Sample& early = samples[samples.size() / 5];
    report(state, early, samples.back(), serverPools);
    std::printf("  by minute, kB (program pools / program anonymous / parec pools):");
    for (std::size_t i = 0; i < samples.size(); i += 12) {
      double stockPools = 0;
      for (const auto& r : samples[i].stock) stockPools += r.pooled();
      std::printf(" %.0fs %.0f/%.0f/%.0f", samples[i].at, samples[i].program.pooled(),
                  samples[i].program.anon, stockPools);
    }
    std::printf("\n");
  }
}
BENCHMARK(BM_PulseCallMemoryBesideParec)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
