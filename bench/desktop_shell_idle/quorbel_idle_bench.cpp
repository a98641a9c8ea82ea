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

#include "bench/desktop_shell_idle/idle_harness.h"
#include "tools/devserver/dev_server.h"

namespace {

using namespace quorbel::bench;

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
  if (!startKeyring()) return 1;
  quorbel::devserver::DevServer::Options options;
  options.storeDir = home / "server";
  options.email = kEmail;
  options.password = password;
  fs::create_directories(options.storeDir);
  quorbel::devserver::DevServer dev(options);
  server = &dev;
  infoFile = home / "quorbel.info.json";
  writeFile(infoFile, dev.bundleInfo().dump(2));

  if (!signIn(dev.authBase(), kEmail, password)) return 1;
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
  // A throwaway home and a private session bus around the whole run.
  return quorbel::bench::runInThrowawayHome(argc, argv, {"dbus-run-session", "--"});
}
