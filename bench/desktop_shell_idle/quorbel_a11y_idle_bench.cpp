// What the application costs at rest on a desktop with the accessibility
// switch on, as its guide asks the user to set it: `quorbel` signed in to
// the dev server, nothing to record on a private PipeWire, its tray item in
// xfce4-panel on an X server, the desktop's accessibility bus with its
// registry. Beside it, started and measured in the same windows, a bare
// QApplication with one tray icon and an empty 0.7 s timer
// (bare_qt_tray_idle). Reference: that bare program.
//
// Each of 3 rounds (30 s each; QUORBEL_IDLE_SECONDS sets another length)
// counts both programs' wakes (voluntary and involuntary context switches
// of every thread, /proc/PID/task/*/status) and their time on a processor
// (/proc/PID/task/*/schedstat), and the wakes of the accessibility bus's
// daemon and of at-spi2-registryd; then one more window with the
// application stopped gives the daemons' own floor. Prints each round, the
// ratios and the goal: at most twice the bare program in wakes and in CPU,
// and the daemons as quiet as without the application.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/desktop_shell_idle/idle_harness.h"
#include "tests/support/pipewire_daemon.h"
#include "tools/devserver/dev_server.h"

namespace {

using namespace quorbel::bench;

constexpr int kSettleSeconds = 10;
constexpr int kRounds = 3;
constexpr double kGoalRatio = 2.0;
constexpr const char* kEmail = "bench@quorbel.example";

fs::path home;
quorbel::devserver::DevServer* server = nullptr;
fs::path infoFile;

// QUORBEL_IDLE_SWITCH=off measures the same desktop with the switch off,
// the floor of what the switch costs.
bool switchOn() {
  const char* set = std::getenv("QUORBEL_IDLE_SWITCH");
  return set == nullptr || std::string(set) != "off";
}

int roundSeconds() {
  const char* set = std::getenv("QUORBEL_IDLE_SECONDS");
  const int seconds = set != nullptr ? std::atoi(set) : 0;
  return seconds > 0 ? seconds : 30;
}

// One thread's context switches (each one a wake) and nanoseconds on a
// processor so far.
struct ThreadCounts {
  double wakes = 0;
  double nanos = 0;
};

// Every thread `pid` has now, by thread id: a thread that ends within a
// window would otherwise take its whole past out of the window's count.
std::map<std::string, ThreadCounts> threadsOf(pid_t pid) {
  std::map<std::string, ThreadCounts> threads;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadCounts counts;
    std::istringstream status(readFile(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        counts.wakes += std::stod(line.substr(line.find(':') + 1));
      }
    }
    std::istringstream schedstat(readFile(task.path() / "schedstat"));
    schedstat >> counts.nanos;
    threads[task.path().filename().string()] = counts;
  }
  return threads;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

std::string commOf(pid_t pid) {
  std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

std::optional<std::string> gdbus(std::vector<std::string> args) {
  args.insert(args.begin(), "gdbus");
  return run(std::move(args), "", true);
}

bool nameHasOwner(const std::string& name) {
  const auto answer = gdbus({"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name});
  return answer && answer->find("true") != std::string::npos;
}

// The accessibility bus's daemon (the launcher's child) and the registry
// (the owner of its name on that bus).
struct A11yDaemons {
  pid_t bus = -1;
  pid_t registry = -1;
};

// "(uint32 1234,)"
std::optional<pid_t> pidAnswer(const std::optional<std::string>& answer) {
  const auto digits = answer ? answer->find_first_of("0123456789", answer->find(' ')) : std::string::npos;
  if (digits == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(answer->substr(digits)));
}

std::optional<A11yDaemons> findA11yDaemons() {
  const auto launcher = pidAnswer(gdbus({"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                         "/org/freedesktop/DBus", "--method",
                                         "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.a11y.Bus"}));
  // "('unix:path=/run/…/at-spi/bus,guid=…',)"
  const auto reply = gdbus({"call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                            "--method", "org.a11y.Bus.GetAddress"});
  const auto open = reply ? reply->find('\'') : std::string::npos;
  const auto close = open != std::string::npos ? reply->find('\'', open + 1) : std::string::npos;
  if (!launcher || close == std::string::npos) return std::nullopt;
  const std::string address = reply->substr(open + 1, close - open - 1);
  // Started on demand: with the switch off nobody may have asked for it.
  gdbus({"call", "--address", address, "--dest", "org.a11y.atspi.Registry", "--object-path", "/",
         "--method", "org.freedesktop.DBus.Peer.Ping"});
  const auto registry = pidAnswer(gdbus({"call", "--address", address, "--dest", "org.freedesktop.DBus",
                                         "--object-path", "/org/freedesktop/DBus", "--method",
                                         "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                         "org.a11y.atspi.Registry"}));
  if (!registry) return std::nullopt;
  A11yDaemons found;
  found.registry = *registry;
  for (pid_t child : childrenOf(*launcher)) {
    if (commOf(child) == "dbus-daemon") found.bus = child;
  }
  if (found.bus <= 0) return std::nullopt;
  return found;
}

void writePanelConfig(const fs::path& config) {
  writeFile(config / "xfce4" / "xfconf" / "xfce-perchannel-xml" / "xfce4-panel.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<channel name=\"xfce4-panel\" version=\"1.0\">\n"
            " <property name=\"configver\" type=\"int\" value=\"2\"/>\n"
            " <property name=\"panels\" type=\"array\">\n"
            "  <value type=\"int\" value=\"1\"/>\n"
            "  <property name=\"panel-1\" type=\"empty\">\n"
            "   <property name=\"position\" type=\"string\" value=\"p=6;x=0;y=0\"/>\n"
            "   <property name=\"length\" type=\"uint\" value=\"100\"/>\n"
            "   <property name=\"size\" type=\"uint\" value=\"28\"/>\n"
            "   <property name=\"plugin-ids\" type=\"array\"><value type=\"int\" value=\"1\"/></property>\n"
            "  </property>\n"
            " </property>\n"
            " <property name=\"plugins\" type=\"empty\">\n"
            "  <property name=\"plugin-1\" type=\"string\" value=\"systray\"/>\n"
            " </property>\n"
            "</channel>\n");
}

// Waits for another process, by one deadline; whether `done` came.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  return done();
}

using Counts = std::map<std::string, ThreadCounts>;

Counts countsOf(pid_t pid) { return threadsOf(pid); }

// Per second over a window.
struct Rates {
  double wakes = 0;
  double cpuPct = 0;
};

// What the threads there at the end did in the window: a thread started
// within it counts whole; one that ended within it is lost, so the figures
// are never more than what happened.
Rates ratesOf(const Counts& before, const Counts& after, double seconds) {
  double wakes = 0;
  double nanos = 0;
  for (const auto& [tid, now] : after) {
    const auto then = before.find(tid);
    wakes += now.wakes - (then != before.end() ? then->second.wakes : 0);
    nanos += now.nanos - (then != before.end() ? then->second.nanos : 0);
  }
  return {wakes / seconds, 100.0 * nanos / 1e9 / seconds};
}

void BM_RestWithAccessibilityBesideBareTray(benchmark::State& state) {
  for (auto _ : state) {
    // The panel's own toolkit stays off the accessibility bus: what the
    // daemons do is then the application's doing.
    Child panel({"/usr/bin/xfce4-panel", "--disable-wm-check"}, {{"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"}},
                home / "panel.log");
    if (!waitFor([] { return nameHasOwner("org.kde.StatusNotifierWatcher"); }, 30s)) {
      state.SkipWithError("xfce4-panel's tray did not come up within 30 s");
      return;
    }
    // Asking for its address starts the accessibility bus; the switch as
    // the user turns it.
    if (!gdbus({"call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
                "org.a11y.Bus.GetAddress"}) ||
        !gdbus({"call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
                "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                switchOn() ? "<true>" : "<false>"})) {
      state.SkipWithError("no accessibility bus (at-spi2-core)");
      return;
    }
    const std::map<std::string, std::string> x11 = {{"QT_QPA_PLATFORM", "xcb"}};
    auto appEnv = x11;
    appEnv["QUORBEL_BUNDLE_INFO"] = infoFile.string();
    Child app({QUORBEL_BINARY}, appEnv, home / "quorbel.log");
    Child bare({QUORBEL_BARE_QT_TRAY_IDLE}, x11, home / "bare.log");

    if (!waitFor([] { return !server->api().requestsTo("POST", "/auth/refresh").empty(); }, 60s)) {
      std::cerr << readFile(home / "quorbel.log");
      state.SkipWithError("quorbel did not come up signed in within 60 s");
      return;
    }
    // Start-up's own work is not rest.
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
    std::optional<A11yDaemons> daemons;
    if (!waitFor([&] { return (daemons = findA11yDaemons()).has_value(); }, 30s)) {
      state.SkipWithError("the accessibility bus's daemon and registry were not found within 30 s");
      return;
    }

    const int seconds = roundSeconds();
    std::printf("at rest with the accessibility switch %s, X11 with xfce4-panel, %d rounds of %d s "
                "(after %d s settling)\n",
                switchOn() ? "on" : "off", kRounds, seconds, kSettleSeconds);
    std::printf("  %-6s %-26s %-26s %-16s %-22s %s\n", "round", "quorbel wakes/s  CPU %", "bare wakes/s  CPU %",
                "ratio wakes CPU", "a11y bus daemon wakes/s", "registryd wakes/s");
    double wakeRatioMax = 0;
    double cpuRatioMax = 0;
    double busSum = 0;
    double registrySum = 0;
    for (int round = 1; round <= kRounds; ++round) {
      const Counts app0 = countsOf(app.pid());
      const Counts bare0 = countsOf(bare.pid());
      const Counts bus0 = countsOf(daemons->bus);
      const Counts registry0 = countsOf(daemons->registry);
      const auto wall0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
      if (!app.alive() || !bare.alive()) {
        std::cerr << readFile(home / "quorbel.log");
        state.SkipWithError("a process ended during the window");
        return;
      }
      const Rates a = ratesOf(app0, countsOf(app.pid()), wall);
      const Rates b = ratesOf(bare0, countsOf(bare.pid()), wall);
      const Rates busRate = ratesOf(bus0, countsOf(daemons->bus), wall);
      const Rates registryRate = ratesOf(registry0, countsOf(daemons->registry), wall);
      const double wakeRatio = b.wakes > 0 ? a.wakes / b.wakes : 0;
      const double cpuRatio = b.cpuPct > 0 ? a.cpuPct / b.cpuPct : 0;
      wakeRatioMax = std::max(wakeRatioMax, wakeRatio);
      cpuRatioMax = std::max(cpuRatioMax, cpuRatio);
      busSum += busRate.wakes;
      registrySum += registryRate.wakes;
      std::printf("  %-6d %7.2f  %8.4f %%          %7.2f  %8.4f %%          %5.2fx %5.2fx     %7.2f"
                  "                 %7.2f\n",
                  round, a.wakes, a.cpuPct, b.wakes, b.cpuPct, wakeRatio, cpuRatio, busRate.wakes,
                  registryRate.wakes);
      state.counters["round" + std::to_string(round) + "_wake_ratio"] = wakeRatio;
      state.counters["round" + std::to_string(round) + "_cpu_ratio"] = cpuRatio;
    }

    // Where the application's time went in the last round, by thread.
    {
      const Counts app0 = countsOf(app.pid());
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const Counts app1 = countsOf(app.pid());
      std::vector<std::pair<double, std::string>> busiest;
      for (const auto& [tid, now] : app1) {
        const auto then = app0.find(tid);
        const double nanos = now.nanos - (then != app0.end() ? then->second.nanos : 0);
        const double woke = now.wakes - (then != app0.end() ? then->second.wakes : 0);
        std::string comm = readFile("/proc/" + std::to_string(app.pid()) + "/task/" + tid + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        std::ostringstream line;
        line << comm << " " << woke / seconds << " wakes/s";
        busiest.emplace_back(nanos, line.str());
      }
      std::sort(busiest.rbegin(), busiest.rend());
      std::printf("  quorbel's busiest threads over %d s more:", seconds);
      for (std::size_t i = 0; i < busiest.size() && i < 5; ++i) {
        std::printf(" %s %.4f %%%s", busiest[i].second.c_str(), 100.0 * busiest[i].first / 1e9 / seconds,
                    i + 1 < std::min<std::size_t>(busiest.size(), 5) ? ";" : "\n");
      }
    }

    // The daemons' floor: the same window with the application stopped.
    kill(app.pid(), SIGSTOP);
    const Counts bus0 = countsOf(daemons->bus);
    const Counts registry0 = countsOf(daemons->registry);
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const Rates busFloor = ratesOf(bus0, countsOf(daemons->bus), wall);
    const Rates registryFloor = ratesOf(registry0, countsOf(daemons->registry), wall);
    kill(app.pid(), SIGCONT);
    std::printf("  with quorbel stopped (%.0f s): a11y bus daemon %.2f wakes/s, registryd %.2f wakes/s\n", wall,
                busFloor.wakes, registryFloor.wakes);

    state.SetIterationTime(wall);
    state.counters["wake_ratio_max"] = wakeRatioMax;
    state.counters["cpu_ratio_max"] = cpuRatioMax;
    const double busMean = busSum / kRounds;
    const double registryMean = registrySum / kRounds;
    state.counters["a11y_bus_wakes_per_s"] = busMean;
    state.counters["registryd_wakes_per_s"] = registryMean;
    // Quiet: over all rounds, no more than a wake every ten seconds beyond
    // what they do alone (a look through the desktop now and then falls
    // into one round or another).
    const bool quiet = busMean <= busFloor.wakes + 0.1 && registryMean <= registryFloor.wakes + 0.1;
    std::printf("  over the rounds: a11y bus daemon %.2f wakes/s, registryd %.2f wakes/s\n", busMean, registryMean);
    std::printf("  goals: wakes <= %.0fx the bare program (%s: at most %.2fx), CPU <= %.0fx (%s: at most %.2fx), "
                "daemons quiet (%s)\n",
                kGoalRatio, wakeRatioMax <= kGoalRatio ? "met" : "NOT met", wakeRatioMax, kGoalRatio,
                cpuRatioMax <= kGoalRatio ? "met" : "NOT met", cpuRatioMax, quiet ? "met" : "NOT met");
    std::fflush(stdout);
  }
}
BENCHMARK(BM_RestWithAccessibilityBesideBareTray)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Inside the private session and X server: a keyring, PipeWire, the dev
// server, the sign-in, the panel's configuration.
int runInside(int argc, char** argv) {
  home = std::getenv("QUORBEL_BENCH_HOME");
  const std::string password = randomHex(24);
  if (!startKeyring()) return 1;
  // Every audio client started from here on, the application included,
  // finds this PipeWire.
  quorbel::test::PipeWireDaemon pipewire(home / "pipewire");
  if (!pipewire.ready()) {
    std::cerr << "quorbel_a11y_idle_bench: no PipeWire: " << pipewire.failure() << "\n";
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
  if (!signIn(dev.authBase(), kEmail, password)) return 1;
  writeFile(home / "config" / "quorbel" / "defaults.json", R"({"autoMode": 2})");
  writePanelConfig(home / "config");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server = nullptr;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QUORBEL_BENCH_HOME") != nullptr) return runInside(argc, argv);
  // A throwaway home, an X server and a private session bus around the run.
  return quorbel::bench::runInThrowawayHome(argc, argv, {QUORBEL_WITH_XVFB, "dbus-run-session", "--"});
}
