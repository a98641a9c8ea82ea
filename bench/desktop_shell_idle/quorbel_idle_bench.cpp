// What the application costs while nothing happens: `quorbel` signed in to
// the dev server, automatic mode on, a simulated desktop where nobody holds
// the microphone, offscreen. Over 60 s it reads the process's CPU time
// (utime + stime of /proc/PID/stat, every thread) and its memory (VmRSS,
// sampled each second, and VmHWM), beside a bare offscreen QApplication with
// an empty 0.7 s timer (bare_qt_idle) started and measured in the same
// window. Prints both, the ratios and the goals: under 0.5 % of one core,
// under 80 MiB.
//
// Runs itself in a throwaway home on a private session bus with an unlocked
// throwaway keyring; signs in as the demo does (password sign-in at the dev
// server, the refresh token handed to secret-tool on standard input).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/devserver/dev_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSettleSeconds = 10;
constexpr int kSeconds = 60;
constexpr double kCpuGoalPct = 0.5;
constexpr double kMemoryGoalMiB = 80.0;
constexpr const char* kEmail = "bench@quorbel.example";

// A desktop with speakers and a microphone and no application using them.
constexpr const char* kQuietWorld = R"({
  "defaults": { "output": "BuiltInSpeakerDevice", "input": "BuiltInMicrophoneDevice" },
  "micAuthorization": "authorized",
  "outputFormat": { "sampleRate": 48000, "channels": 2 },
  "devices": [
    { "uid": "BuiltInSpeakerDevice", "name": "Built-in Speakers", "transport": "bltn",
      "output": [2], "nominalRate": 48000 },
    { "uid": "BuiltInMicrophoneDevice", "name": "Built-in Microphone", "transport": "bltn",
      "input": [1], "nominalRate": 48000, "dataSource": "imic",
      "signal": { "kind": "speech", "amplitude": 0.3, "seed": 7 } }
  ],
  "processes": []
})";

fs::path home;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string randomHex(std::size_t bytes) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto byte = static_cast<unsigned char>(random.get());
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// This process's environment with `extra` laid over it.
std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) all[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : extra) {
    if (value.empty()) {
      all.erase(key);
    } else {
      all[key] = value;
    }
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : all) out.push_back(key + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs a helper to its end with `input` on its standard input; its standard
// output is returned when `capture`, else dropped. Nothing on a failure.
std::optional<std::string> run(std::vector<std::string> args, const std::string& input, bool capture) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    // A daemon that keeps its output open must not hold us up.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto argv = pointers(args);
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (started != 0) {
    close(in[1]);
    close(out[0]);
    return std::nullopt;
  }
  if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    std::cerr << "quorbel_idle_bench: " << args[0] << " did not take its input\n";
  }
  close(in[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// One long-running child, its output in a file; SIGTERM when done.
class Child {
 public:
  Child(std::vector<std::string> args, const std::map<std::string, std::string>& extraEnv,
        const fs::path& log) {
    auto env = environment(extraEnv);
    auto envp = pointers(env);
    auto argv = pointers(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool alive() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  void stop() {
    if (!alive()) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 400 && alive(); ++i) std::this_thread::sleep_for(50ms);
    if (alive()) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    ended_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// CPU seconds of every thread of `pid`, so far.
std::optional<double> cpuSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> field;
  for (std::string f; fields >> f;) field.push_back(f);
  // Fields from the third (state) on: utime is the 14th, stime the 15th.
  if (field.size() < 13) return std::nullopt;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(field[11]) + std::stod(field[12])) / ticks;
}

// Nanoseconds on a processor of the threads `pid` has now (the scheduler's
// count, finer than the clock ticks of /proc/PID/stat, which an idle process
// may not reach in a minute). A thread that ends in between is not counted.
double cpuNanos(pid_t pid) {
  double sum = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream stat(readFile(task.path() / "schedstat"));
    double onCpu = 0;
    if (stat >> onCpu) sum += onCpu;
  }
  return sum;
}

// A "Vm…:" line of /proc/PID/status in MiB.
std::optional<double> memoryMiB(pid_t pid, const std::string& key) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return std::nullopt;
}

// One process watched over the window.
struct Watch {
  pid_t pid;
  double cpu0 = 0;
  double nanos0 = 0;
  double rssSum = 0;
  double rssMax = 0;
  int samples = 0;

  void sample() {
    if (auto rss = memoryMiB(pid, "VmRSS")) {
      rssSum += *rss;
      rssMax = std::max(rssMax, *rss);
      ++samples;
    }
  }
};

// The stored sign-in was read and turned into an access token: the launch
// goes on signed in (network watch, first flush).
bool signedIn(quorbel::devserver::DevServer& server) {
  return !server.api().requestsTo("POST", "/auth/refresh").empty();
}

quorbel::devserver::DevServer* server = nullptr;
fs::path infoFile;

void BM_IdleBesideBareQt(benchmark::State& state) {
  for (auto _ : state) {
    const std::map<std::string, std::string> offscreen = {
        {"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    auto appEnv = offscreen;
    appEnv["QUORBEL_SIM_WORLD"] = (home / "quiet_world.json").string();
    appEnv["QUORBEL_BUNDLE_INFO"] = infoFile.string();
    Child app({QUORBEL_BINARY}, appEnv, home / "quorbel.log");
    Child bare({QUORBEL_BARE_QT_IDLE}, offscreen, home / "bare.log");

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!signedIn(*server) && app.alive() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    if (!signedIn(*server)) {
      std::cerr << readFile(home / "quorbel.log");
      state.SkipWithError("quorbel did not come up signed in");
      return;
    }
    // Start-up's own work (choice sync, the first flush) is not idling.
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));

    Watch quorbel{app.pid()};
    Watch floor{bare.pid()};
    const std::size_t requests0 = server->api().requestCount();
    quorbel.cpu0 = cpuSeconds(quorbel.pid).value_or(0);
    floor.cpu0 = cpuSeconds(floor.pid).value_or(0);
    quorbel.nanos0 = cpuNanos(quorbel.pid);
    floor.nanos0 = cpuNanos(floor.pid);
    const auto wall0 = std::chrono::steady_clock::now();
    for (int second = 1; second <= kSeconds; ++second) {
      std::this_thread::sleep_until(wall0 + std::chrono::seconds(second));
      quorbel.sample();
      floor.sample();
    }
    const auto appCpu = cpuSeconds(quorbel.pid);
    const auto bareCpu = cpuSeconds(floor.pid);
    const double appNanos = cpuNanos(quorbel.pid) - quorbel.nanos0;
    const double bareNanos = cpuNanos(floor.pid) - floor.nanos0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const std::size_t requests = server->api().requestCount() - requests0;
    const auto appHwm = memoryMiB(quorbel.pid, "VmHWM");
    const auto bareHwm = memoryMiB(floor.pid, "VmHWM");
    if (!app.alive() || !bare.alive() || !appCpu || !bareCpu || !appHwm || !bareHwm) {
      std::cerr << readFile(home / "quorbel.log");
      state.SkipWithError("a process ended during the window");
      return;
    }
    state.SetIterationTime(wall);

    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    const double appPct = 100.0 * (*appCpu - quorbel.cpu0) / wall;
    const double barePct = 100.0 * (*bareCpu - floor.cpu0) / wall;
    const double appSchedPct = 100.0 * appNanos / 1e9 / wall;
    const double bareSchedPct = 100.0 * bareNanos / 1e9 / wall;
    const double cpuRatio = bareNanos > 0 ? appNanos / bareNanos : 0;
    const double appRss = quorbel.rssSum / quorbel.samples;
    const double bareRss = floor.rssSum / floor.samples;
    state.counters["quorbel_cpu_pct"] = appPct;
    state.counters["quorbel_cpu_sched_pct"] = appSchedPct;
    state.counters["bare_cpu_pct"] = barePct;
    state.counters["bare_cpu_sched_pct"] = bareSchedPct;
    state.counters["cpu_ratio"] = cpuRatio;
    state.counters["quorbel_rss_mib"] = appRss;
    state.counters["quorbel_hwm_mib"] = *appHwm;
    state.counters["bare_rss_mib"] = bareRss;
    state.counters["rss_ratio"] = appRss / bareRss;
    state.counters["server_requests"] = static_cast<double>(requests);

    std::printf("idle over %.1f s (after %d s settling), offscreen\n", wall, kSettleSeconds);
    auto line = [&](const char* name, double pct, double cpu, double schedPct, double rss, double rssMax,
                    double hwm) {
      std::printf("  %-14s CPU %.3f %% of one core (utime+stime %.0f ticks of %.0f ms; scheduler %.4f %%), "
                  "RSS %.1f MiB (max %.1f), VmHWM %.1f MiB\n",
                  name, pct, cpu / tick, tick * 1000, schedPct, rss, rssMax, hwm);
    };
    line("quorbel:", appPct, *appCpu - quorbel.cpu0, appSchedPct, appRss, quorbel.rssMax, *appHwm);
    line("bare Qt 0.7 s:", barePct, *bareCpu - floor.cpu0, bareSchedPct, bareRss, floor.rssMax, *bareHwm);
    std::printf("  ratio quorbel / bare: CPU %.2f (scheduler's count), RSS %.2f, VmHWM %.2f\n", cpuRatio,
                appRss / bareRss, *appHwm / *bareHwm);
    std::printf("  requests to the dev server's API in the window: %zu\n", requests);
    std::printf("  goals: CPU < %.1f %% (%s), memory < %.0f MiB (VmHWM %s)\n", kCpuGoalPct,
                appPct < kCpuGoalPct ? "met" : "NOT met", kMemoryGoalMiB,
                *appHwm < kMemoryGoalMiB ? "met" : "NOT met");
    app.stop();
    bare.stop();
    // The launch's ready event says whether the copy was signed in; it
    // reaches the tracker by the time the copy has ended.
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::string bodies;
    while ((bodies = server->tracker().allBodies()).find("клиент готов") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    const bool ready = bodies.find("клиент готов") != std::string::npos;
    const bool signedInThen = bodies.find("\"вошёл\":true") != std::string::npos;
    std::printf("  the launch's ready event: %s\n",
                !ready ? "not received" : signedInThen ? "signed in" : "SIGNED OUT");
    std::fflush(stdout);
    if (ready && !signedInThen) state.SkipWithError("quorbel ran signed out");
  }
}
BENCHMARK(BM_IdleBesideBareQt)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Inside the private session: a keyring, the dev server, the sign-in.
int runInside(int argc, char** argv) {
  home = std::getenv("QUORBEL_BENCH_HOME");
  const std::string password = randomHex(24);
  if (!run({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, randomHex(24), false)) {
    std::cerr << "quorbel_idle_bench: no keyring (gnome-keyring-daemon)\n";
    return 1;
  }
  quorbel::devserver::DevServer::Options options;
  options.storeDir = home / "server";
  options.email = kEmail;
  options.password = password;
  fs::create_directories(options.storeDir);
  quorbel::devserver::DevServer dev(options);
  server = &dev;
  infoFile = home / "quorbel.info.json";
  writeFile(infoFile, dev.bundleInfo().dump(2));

  const nlohmann::json login = {{"email", kEmail}, {"password", password}, {"client_type", "desktop"}};
  const auto reply = run({"curl", "-fsS", "-H", "Content-Type: application/json", "--data-binary", "@-",
                          dev.authBase() + "/auth/login"},
                         login.dump(), true);
  const auto tokens = reply ? nlohmann::json::parse(*reply, nullptr, false) : nlohmann::json();
  if (!tokens.is_object() || !tokens.contains("refresh_token")) {
    std::cerr << "quorbel_idle_bench: the sign-in at the dev server failed\n";
    return 1;
  }
  auto keep = [](const std::string& account, const std::string& secret) {
    return run({"secret-tool", "store", "--label=Quorbel " + account, "xdg:schema",
                "com.quorbel.desktop.GenericPassword", "service", "com.quorbel.desktop", "account", account},
               secret, false)
        .has_value();
  };
  if (!keep("refresh", tokens["refresh_token"].get<std::string>()) || !keep("email", kEmail)) {
    std::cerr << "quorbel_idle_bench: secret-tool could not store the sign-in\n";
    return 1;
  }
  writeFile(home / "config" / "quorbel" / "defaults.json", R"({"autoMode": 2})");
  writeFile(home / "quiet_world.json", kQuietWorld);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server = nullptr;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QUORBEL_BENCH_HOME") != nullptr) return runInside(argc, argv);
  // A throwaway home and a private session bus around the whole run; the
  // home goes once the bus and everything on it has ended.
  char pattern[] = "/tmp/quorbel-idle-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base = pattern;
  fs::create_directories(base / "run");
  fs::permissions(base / "run", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {
      {"HOME", base.string()},
      {"XDG_DATA_HOME", (base / "data").string()},
      {"XDG_CONFIG_HOME", (base / "config").string()},
      {"XDG_STATE_HOME", (base / "state").string()},
      {"XDG_CACHE_HOME", (base / "cache").string()},
      {"XDG_RUNTIME_DIR", (base / "run").string()},
      {"QUORBEL_BENCH_HOME", base.string()},
  };
  std::vector<std::string> args = {"dbus-run-session", "--"};
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  args[2] = fs::read_symlink("/proc/self/exe").string();
  auto envStrings = environment(env);
  auto envp = pointers(envStrings);
  auto argvp = pointers(args);
  pid_t pid = -1;
  int status = 1;
  if (posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, argvp.data(), envp.data()) == 0) {
    waitpid(pid, &status, 0);
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  } else {
    std::perror("dbus-run-session");
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return status;
}
