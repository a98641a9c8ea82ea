// What a recorded call costs beside the stock tools doing the same work.
//
// The same call on a private headless daemon (tests/support/pulse_daemon.h,
// then tests/support/pipewire_daemon.h): a call app playing 440 Hz and
// recording a 300 Hz microphone, another program playing 1 kHz. For
// QUORBEL_BENCH_SECONDS (default 60 s), first a real CaptureEngine records
// the call app's playback and the microphone into its AAC file; then the
// stock pipeline records the same two: `parec` (PulseAudio: the microphone,
// and a monitor stream of the call app's sink input) or `pw-record`
// (PipeWire: the microphone node, and the call app's own output node), each
// into a WAV file, which `ffmpeg` then encodes into one stereo AAC file, at
// the program's 64 kb/s and at 128 kb/s.
//
// CPU time, not wall time (the machine is shared): the program's is this
// process's (every thread), the stock tools' is each child's own rusage, and
// each side is charged what the daemon processes spent while it recorded
// (utime + stime of every process under the daemon, from /proc). Prints per
// server the program's CPU + daemon share against the stock tools' + daemon
// share (goal: at most 1.0 at 64 kb/s), and the program's cost on PulseAudio
// against PipeWire, daemon included (goal: at most 1.2). The daemon serves
// the call app and the player whoever records: what it spends on them alone
// (measured for half the call's length before anyone records) is printed,
// and each recorder's share beyond it, and the PulseAudio to PipeWire ratio
// once more with only that share of the daemon's counted. Also how much
// memory grew while the program recorded, per minute, once its first fifth
// was over: its heap in use (mallinfo2), its own resident pages and those
// it shares with the daemon (libpulse maps the server's memory pools, and
// each page the server hands audio over in counts once it is touched).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/capture/audio_device_queries.h"
#include "desktop/capture/capture_engine.h"
#include "platform/audio/pipewire/pipewire_audio.h"
#include "platform/audio/pulse/pulse_audio.h"
#include "platform/runloop/thread_queue.h"
#include "tests/support/pipewire_daemon.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"
#include "bench/desktop_capture_pipewire/capture_bench_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace p = quorbel::platform;
using quorbel::AudioProcess;
using quorbel::CaptureEngine;
using quorbel::CaptureEnvironment;
using quorbel::bench::baseEnv;
using quorbel::bench::processOf;
using quorbel::bench::secondsOf;
using quorbel::bench::selfCpu;
using quorbel::bench::sinkInputOf;
using quorbel::bench::waitForHolder;

const double kSeconds = quorbel::bench::benchSeconds();

// What this process holds: its heap in use, and its resident pages, its
// own (anonymous) and those it shares with the daemon (its memory pools).
struct Memory {
  double heapKiB = 0;
  double anonKiB = 0;
  double sharedKiB = 0;
};

Memory memoryNow() {
  Memory m;
  const struct mallinfo2 info = ::mallinfo2();
  m.heapKiB = static_cast<double>(info.uordblks + info.hblkhd) / 1024;
  std::ifstream status("/proc/self/status");
  std::string key;
  double value = 0;
  std::string unit;
  while (status >> key) {
    if (key == "RssAnon:" && status >> value >> unit) m.anonKiB = value;
    if (key == "RssShmem:" && status >> value >> unit) m.sharedKiB = value;
  }
  return m;
}

// utime + stime of every process below this one, but those under `apart`
// (the players and the stock tools: not the daemon).
double daemonCpu(const std::set<pid_t>& apart) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, double> cpu;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: it is then no longer counted.
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string field;
    while (fields >> field && f.size() < 13) f.push_back(field);
    if (f.size() < 13) continue;
    const pid_t pid = std::stoi(name);
    parent[pid] = std::stoi(f[1]);
    cpu[pid] = (std::stod(f[11]) + std::stod(f[12])) / tick;
  }
  const pid_t self = ::getpid();
  double total = 0;
  for (const auto& [pid, used] : cpu) {
    if (pid == self) continue;
    bool under = false;
    for (pid_t at = pid; at > 1 && !apart.contains(at); at = parent.contains(at) ? parent[at] : 0) {
      if (parent.contains(at) && parent[at] == self) {
        under = true;
        break;
      }
    }
    if (under) total += used;
  }
  return total;
}

// A stock tool: started now, its own CPU read when it ends.
class StockTool {
 public:
  explicit StockTool(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~StockTool() {
    if (pid_ > 0) finish(SIGKILL);
  }
  StockTool(const StockTool&) = delete;
  StockTool& operator=(const StockTool&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal` (0: none, it ends by itself), then waits for the end, at
  // most 60 s; its CPU seconds, or nothing when it failed or never ended.
  std::optional<double> finish(int signal) {
    if (pid_ <= 0) return std::nullopt;
    if (signal != 0) ::kill(pid_, signal);
    int status = 0;
    rusage used{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    while ((done = ::wait4(pid_, &status, WNOHANG, &used)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done != pid_) {
      ::kill(pid_, SIGKILL);
      ::wait4(pid_, &status, 0, &used);
      pid_ = -1;
      return std::nullopt;
    }
    pid_ = -1;
    const bool ok = signal != 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (!ok) return std::nullopt;
    return secondsOf(used.ru_utime) + secondsOf(used.ru_stime);
  }

 private:
  pid_t pid_ = -1;
};

struct Cost {
  double own = 0;     // CPU seconds of the recorder (program, or stock tools)
  double daemon = 0;  // CPU seconds of the daemon meanwhile
  double total() const { return own + daemon; }
};

struct Side {
  double daemonCallAlone = 0;  // CPU seconds a second, nobody recording
  Cost program;
  Cost stock64;   // capture tools + ffmpeg at 64 kb/s
  Cost stock128;  // the same at 128 kb/s
  double programAudioSeconds = 0;
  // Growth while the program recorded, after its first fifth, per minute.
  Memory growthPerMinute;
};

// CPU seconds a second the daemon spends while nobody records.
double daemonAlone(const std::set<pid_t>& apart) {
  const double before = daemonCpu(apart);
  const double seconds = kSeconds / 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  return (daemonCpu(apart) - before) / seconds;
}

// The program records the call: its CPU and the daemon's meanwhile.
template <typename Audio>
Cost recordWithProgram(Audio& audio, const AudioProcess& target, const fs::path& folder,
                       const std::set<pid_t>& apart, double& audioSeconds, Memory& growth) {
  quorbel::RecordingsStore store;
  CaptureEnvironment env = baseEnv(folder, store);
  env.hal = &audio;
  env.hostClock = &audio.hostClock();
  env.outputKeepAlive = &audio.outputKeepAlive();
  env.lidState = &audio.lidState();
  CaptureEngine engine(std::move(env));
  const double ownBefore = selfCpu();
  const double daemonBefore = daemonCpu(apart);
  engine.start(target, store.directory() / "rec.m4a", true);
  // Once the recording has settled, memory is read at its start and end.
  const auto settle = std::chrono::milliseconds(static_cast<int>(kSeconds * 200));
  const auto rest = std::chrono::milliseconds(static_cast<int>(kSeconds * 800));
  std::this_thread::sleep_for(settle);
  const Memory early = memoryNow();
  std::this_thread::sleep_for(rest);
  const Memory late = memoryNow();
  const auto result = engine.stop();
  const double minutes = kSeconds * 0.8 / 60;
  growth.heapKiB = (late.heapKiB - early.heapKiB) / minutes;
  growth.anonKiB = (late.anonKiB - early.anonKiB) / minutes;
  growth.sharedKiB = (late.sharedKiB - early.sharedKiB) / minutes;
  Cost cost;
  cost.own = selfCpu() - ownBefore;
  cost.daemon = daemonCpu(apart) - daemonBefore;
  audioSeconds = result ? result->seconds : 0;
  return cost;
}

// The stock tools record the same two into WAV files; what they cost and
// what the daemon spent meanwhile. Empty when a tool failed.
std::optional<Cost> recordWithStock(const std::vector<std::string>& micArgv,
                                    const std::vector<std::string>& callArgv,
                                    std::set<pid_t> apart, std::string& why) {
  StockTool mic(micArgv);
  StockTool call(callArgv);
  apart.insert(mic.pid());
  apart.insert(call.pid());
  const double startedBefore = daemonCpu(apart);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kSeconds * 1000)));
  const double daemonAfter = daemonCpu(apart);
  const auto micCpu = mic.finish(SIGINT);
  const auto callCpu = call.finish(SIGINT);
  if (!micCpu || !callCpu) {
    why = std::string("a stock recorder failed: ") + (micCpu ? callArgv[0] : micArgv[0]);
    return std::nullopt;
  }
  Cost cost;
  cost.own = *micCpu + *callCpu;
  cost.daemon = daemonAfter - startedBefore;
  return cost;
}

// ffmpeg's AAC encoding of the two files into one stereo file, as the
// program lays it out: the microphone on the left, the call on the right.
std::optional<double> encodeWithFfmpeg(const fs::path& mic, const fs::path& call,
                                       const std::string& bitrate, const fs::path& out) {
  StockTool ffmpeg({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", mic.string(), "-i",
                    call.string(), "-filter_complex",
                    "[0:a][1:a]amerge=inputs=2,pan=stereo|c0=c0|c1=0.5*c1+0.5*c2", "-c:a", "aac",
                    "-b:a", bitrate, out.string()});
  return ffmpeg.finish(0);
}

bool encodeBoth(Side& side, const Cost& capture, const fs::path& folder, std::string& why) {
  // A recorder that linked to nothing writes nothing, and costs nothing.
  for (const auto& [name, channels] : {std::pair{"mic.wav", 1}, std::pair{"call.wav", 2}}) {
    std::error_code ec;
    const auto bytes = fs::file_size(folder / name, ec);
    if (ec || static_cast<double>(bytes) < 0.5 * kSeconds * 48000 * channels * sizeof(float)) {
      why = std::string("a stock recorder wrote too little into ") + name;
      return false;
    }
  }
  const auto at64 = encodeWithFfmpeg(folder / "mic.wav", folder / "call.wav", "64k",
                                     folder / "stock64.m4a");
  const auto at128 = encodeWithFfmpeg(folder / "mic.wav", folder / "call.wav", "128k",
                                      folder / "stock128.m4a");
  if (!at64 || !at128) {
    why = "ffmpeg could not encode the stock recording";
    return false;
  }
  side.stock64 = capture;
  side.stock64.own += *at64;
  side.stock128 = capture;
  side.stock128.own += *at128;
  return true;
}

// The serial of the PipeWire node of the process `pid` of media class `mediaClass`: a
// node names its client, the client its process.
std::optional<std::uint32_t> nodeOf(pid_t pid, const std::string& mediaClass) {
  std::string dump;
  if (quorbel::test::runCommand({"pw-dump"}, &dump) != 0) return std::nullopt;
  const auto objects = nlohmann::json::parse(dump, nullptr, false);
  if (!objects.is_array()) return std::nullopt;
  auto propsOf = [](const nlohmann::json& object) {
    const auto info = object.value("info", nlohmann::json::object());
    return info.is_object() ? info.value("props", nlohmann::json::object()) : nlohmann::json::object();
  };
  auto text = [](const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
  };
  std::set<std::string> clients;
  for (const auto& object : objects) {
    const auto props = propsOf(object);
    if (object.value("type", "") == "PipeWire:Interface:Client" &&
        props.contains("application.process.id") &&
        text(props["application.process.id"]) == std::to_string(pid)) {
      clients.insert(text(object["id"]));
    }
  }
  for (const auto& object : objects) {
    const auto props = propsOf(object);
    if (object.value("type", "") == "PipeWire:Interface:Node" && props.contains("client.id") &&
        clients.contains(text(props["client.id"])) && props.value("media.class", "") == mediaClass) {
      return props.value("object.serial", 0u);
    }
  }
  return std::nullopt;
}

std::optional<Side> onPulse(const fs::path& folder, std::string& why) {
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
  const auto target = waitForHolder(*audio, callApp.pid());
  const auto sinkInput = sinkInputOf(callApp.pid());
  if (!target || !sinkInput) {
    why = "the PulseAudio call app never held the microphone and played";
    return std::nullopt;
  }
  const std::set<pid_t> apart{callApp.pid(), player.pid()};
  Side side;
  side.daemonCallAlone = daemonAlone(apart);
  side.program = recordWithProgram(*audio, *target, folder / "pulse-run", apart,
                                   side.programAudioSeconds, side.growthPerMinute);
  audio.reset();
  const fs::path files = folder / "pulse-stock";
  fs::create_directories(files);
  const auto capture = recordWithStock(
      {"parec", "--device=test-microphone", "--format=float32le", "--rate=48000",
       "--channels=1", "--file-format=wav", (files / "mic.wav").string()},
      {"parec", "--device=test-speaker.monitor", "--monitor-stream=" + std::to_string(*sinkInput),
       "--format=float32le", "--rate=48000", "--channels=2", "--file-format=wav",
       (files / "call.wav").string()},
      apart, why);
  if (!capture || !encodeBoth(side, *capture, files, why)) return std::nullopt;
  return side;
}

std::optional<Side> onPipeWire(const fs::path& folder, std::string& why) {
  quorbel::test::PipeWireDaemon daemon(folder / "pipewire");
  if (!daemon.ready()) {
    why = "no PipeWire daemon could start: " + daemon.failure();
    return std::nullopt;
  }
  auto audio = p::PipeWireAudio::connect(5.0);
  if (!audio) {
    why = "the PipeWire daemon did not answer";
    return std::nullopt;
  }
  quorbel::test::ChildProgram feed({QUORBEL_MIC_FIFO_FEED, "300", daemon.micFifo().string()});
  quorbel::test::ChildProgram callApp({QUORBEL_PW_TONE, "call", "440"});
  quorbel::test::ChildProgram player({QUORBEL_PW_TONE, "play", "1000"});
  const auto target = waitForHolder(*audio, callApp.pid());
  const auto node = nodeOf(callApp.pid(), "Stream/Output/Audio");
  if (!target || !node) {
    why = "the PipeWire call app never held the microphone and played";
    return std::nullopt;
  }
  const std::set<pid_t> apart{feed.pid(), callApp.pid(), player.pid()};
  Side side;
  side.daemonCallAlone = daemonAlone(apart);
  side.program = recordWithProgram(*audio, *target, folder / "pipewire-run", apart,
                                   side.programAudioSeconds, side.growthPerMinute);
  audio.reset();
  const fs::path files = folder / "pipewire-stock";
  fs::create_directories(files);
  const auto capture = recordWithStock(
      {"pw-record", "--target=test-microphone", "--format=f32", "--rate=48000", "--channels=1",
       (files / "mic.wav").string()},
      {"pw-record", "--target=" + std::to_string(*node), "--format=f32", "--rate=48000",
       "--channels=2", (files / "call.wav").string()},
      apart, why);
  if (!capture || !encodeBoth(side, *capture, files, why)) return std::nullopt;
  return side;
}

void report(benchmark::State& state, const char* server, const std::string& key, const Side& side) {
  const double audio = side.programAudioSeconds > 0 ? side.programAudioSeconds : kSeconds;
  auto pct = [&](double cpu) { return cpu / audio * 100; };
  const double ratio64 = side.program.total() / side.stock64.total();
  const double ratio128 = side.program.total() / side.stock128.total();
  std::printf("%s over %.1f s of audio, %% of a core: program %.2f + daemon %.2f = %.2f; "
              "stock capture + ffmpeg 64k %.2f + daemon %.2f = %.2f; ffmpeg 128k total %.2f\n",
              server, audio, pct(side.program.own), pct(side.program.daemon),
              pct(side.program.total()), pct(side.stock64.own), pct(side.stock64.daemon),
              pct(side.stock64.total()), pct(side.stock128.total()));
  std::printf("%s: program / stock at 64 kb/s %.3f (goal <= 1.0), at 128 kb/s %.3f\n", server,
              ratio64, ratio128);
  const double alone = side.daemonCallAlone * 100;
  std::printf("%s: the daemon serving the call alone %.2f; beyond it, for the program %+.2f, "
              "for the stock capture %+.2f\n",
              server, alone, pct(side.program.daemon) - alone,
              side.stock64.daemon / kSeconds * 100 - alone);
  state.counters[key + "_daemon_alone_pct"] = alone;
  // The daemon's pools are its memory, counted once on the machine however
  // many clients map them; the program's own heap is what must not grow.
  std::printf("%s: while recording, kB a minute: heap in use %+.1f, resident own %+.1f, "
              "resident shared with the daemon %+.1f\n",
              server, side.growthPerMinute.heapKiB, side.growthPerMinute.anonKiB,
              side.growthPerMinute.sharedKiB);
  state.counters[key + "_heap_kib_per_min"] = side.growthPerMinute.heapKiB;
  state.counters[key + "_anon_kib_per_min"] = side.growthPerMinute.anonKiB;
  state.counters[key + "_shared_kib_per_min"] = side.growthPerMinute.sharedKiB;
  state.counters[key + "_program_pct"] = pct(side.program.own);
  state.counters[key + "_program_daemon_pct"] = pct(side.program.daemon);
  state.counters[key + "_stock64_pct"] = pct(side.stock64.own);
  state.counters[key + "_stock_daemon_pct"] = pct(side.stock64.daemon);
  state.counters[key + "_to_stock64"] = ratio64;
  state.counters[key + "_to_stock128"] = ratio128;
}

void BM_RecordedCallBesideStockTools(benchmark::State& state) {
  for (auto _ : state) {
    quorbel::test::TempDir dir;
    std::string why;
    const auto pulse = onPulse(dir.path(), why);
    if (!pulse) {
      state.SkipWithError(why.c_str());
      return;
    }
    const auto pipewire = onPipeWire(dir.path(), why);
    if (!pipewire) {
      state.SkipWithError(why.c_str());
      return;
    }
    report(state, "PulseAudio", "pulse", *pulse);
    report(state, "PipeWire", "pipewire", *pipewire);
    const double pulsePerSecond = pulse->program.total() / pulse->programAudioSeconds;
    const double pipewirePerSecond = pipewire->program.total() / pipewire->programAudioSeconds;
    const double pulseToPipewire = pulsePerSecond / pipewirePerSecond;
    std::printf("program on PulseAudio / on PipeWire, daemon included: %.3f (goal <= 1.2)\n",
                pulseToPipewire);
    state.counters["pulse_to_pipewire"] = pulseToPipewire;
    // The same with only what the daemon spent beyond serving the call.
    const double pulseBeyond = pulsePerSecond - pulse->daemonCallAlone;
    const double pipewireBeyond = pipewirePerSecond - pipewire->daemonCallAlone;
    const double beyondRatio = pulseBeyond / pipewireBeyond;
    std::printf("program on PulseAudio / on PipeWire, the daemon's share beyond the call: %.3f\n",
                beyondRatio);
    state.counters["pulse_to_pipewire_beyond_call"] = beyondRatio;
  }
}
BENCHMARK(BM_RecordedCallBesideStockTools)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
