// The tray icon's animation through the application's own status item (a
// StatusNotifierItem served from the main loop), read by a panel: a fake StatusNotifierWatcher and host in a child process fetch
// IconPixmap on every NewIcon, as a desktop panel does.
//
// Reference: the capture path in the same run, the AAC writer's CPU for one
// second of stereo 48 kHz audio fed in 30 ms chunks. Prints the animation's
// CPU as a share of one core (goal: under 1 %) beside it, and checks that a
// still icon costs nothing: zero ticks and zero pictures handed over in 60 s.
// Qt's floor beside it: a bare QSystemTrayIcon fed the same frames from a
// plain timer, to the same panel.
//
// Runs itself on a private session bus and X server (dbus-run-session and
// tests/support/with_xvfb.sh); the panel is this program with --host.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include "desktop/capture/aac_writer.h"
#include "desktop/shell/tray.h"
#include "desktop/shell/wave_frames.h"
#include "platform/runloop/clock.h"
#include "platform/statusitem/dbus_status_item.h"
#include "platform/statusitem/status_icon_cache.h"
#include "tests/desktop/shell/quiet_menu_sources.h"
#include "tests/support/fake_status_host.h"

namespace {

using quorbel::platform::MainLoop;
using quorbel::platform::StatusItem;
using quorbel::platform::Task;
using quorbel::platform::TimerHandle;

constexpr int kSeconds = 60;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The main loop on Qt's event loop, in real time; counts the repeating
// timers' runs.
class QtTimerLoop final : public MainLoop {
 public:
  int ticks = 0;

  void post(Task task) override {
    QTimer::singleShot(0, qApp, [task = std::move(task)] { task(); });
  }
  TimerHandle after(double seconds, Task task) override {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    QTimer::singleShot(static_cast<int>(seconds * 1000), Qt::PreciseTimer, qApp,
                       [cancelled, task = std::move(task)] {
                         if (!cancelled->load()) task();
                       });
    return TimerHandle(cancelled);
  }
  TimerHandle repeating(double interval, Task task) override {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto* timer = new QTimer(qApp);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(static_cast<int>(interval * 1000));
    QObject::connect(timer, &QTimer::timeout, timer, [this, timer, cancelled, task = std::move(task)] {
      if (cancelled->load()) {
        timer->deleteLater();
        return;
      }
      ++ticks;
      task();
    });
    timer->start();
    return TimerHandle(cancelled);
  }
};

// Counts the pictures handed to the real item.
class CountingItem final : public StatusItem {
 public:
  explicit CountingItem(StatusItem& inner) : inner_(inner) {}
  int handOvers = 0;
  void setImage(const QIcon& icon, bool isTemplate) override {
    ++handOvers;
    inner_.setImage(icon, isTemplate);
  }
  void setToolTip(const std::string& text) override { inner_.setToolTip(text); }
  void setVisible(bool visible) override { inner_.setVisible(visible); }
  bool isVisible() const override { return inner_.isVisible(); }
  QMenu& menu() override { return inner_.menu(); }
  void setMenuNeedsUpdate(std::function<void()> callback) override {
    inner_.setMenuNeedsUpdate(std::move(callback));
  }

 private:
  StatusItem& inner_;
};

quorbel::MenuSources sources() {
  quorbel::MenuSources s = quorbel::test::quietMenuSources();
  s.loggedIn = [] { return true; };
  s.email = [] { return std::string("bench@example.com"); };
  s.captureRunning = [] { return true; };
  s.versionLine = [] { return std::string("Quorbel bench"); };
  return s;
}

quorbel::TrayShell shell() {
  quorbel::TrayShell t;
  t.capturing = [] { return true; };
  t.toggleMuteMyTrack = [] {};
  t.showMenubarIcon = [] { return true; };
  t.setShowMenubarIcon = [](bool) {};
  t.sweepRefusals = [] {};
  return t;
}

void runFor(int seconds) {
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
}

// The panel child: its stdin and stdout.
FILE* toHost = nullptr;
FILE* fromHost = nullptr;

std::string askHost(const char* line) {
  std::fputs(line, toHost);
  std::fflush(toHost);
  char buffer[256] = {};
  if (std::fgets(buffer, sizeof buffer, fromHost) == nullptr) return {};
  return buffer;
}

// What the panel has fetched so far: IconPixmap reads and their bytes.
struct PanelCount {
  int fetches = 0;
  long long bytes = 0;
};

PanelCount panelCount() {
  PanelCount count;
  const std::string report = askHost("report\n");
  std::sscanf(report.c_str(), "fetches %d bytes %lld", &count.fetches, &count.bytes);
  return count;
}

void countPanel(benchmark::State& state, const PanelCount& before, const PanelCount& after) {
  state.counters["panel_fetches"] = after.fetches - before.fetches;
  state.counters["panel_kib"] = static_cast<double>(after.bytes - before.bytes) / 1024.0;
}

void BM_TrayAnimation(benchmark::State& state) {
  const bool animate = state.range(0) == 1;
  for (auto _ : state) {
    quorbel::platform::DbusStatusItem real;
    CountingItem item(real);
    QtTimerLoop loop;
    quorbel::Tray tray(item, loop, [] { return quorbel::platform::SystemClock::shared().uptime(); },
                       sources(), quorbel::MenuActions{}, shell());
    tray.setIcon(false, false);
    tray.populate();
    // Let the panel see the item and follow it before measuring.
    const std::string followed = askHost("follow\n");
    if (followed.rfind("following", 0) != 0) state.SkipWithError("the panel never saw the item");
    runFor(1);
    const int handOversBefore = item.handOvers;
    const PanelCount before = panelCount();
    if (animate) tray.setIcon(true, false);
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    runFor(kSeconds);
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    tray.setIcon(false, false);
    const PanelCount after = panelCount();
    state.SetIterationTime(wall);
    state.counters["cpu_share_pct"] = 100.0 * cpu / wall;
    state.counters["ticks"] = loop.ticks;
    state.counters["hand_overs"] = item.handOvers - handOversBefore - (animate ? 1 : 0);
    countPanel(state, before, after);
  }
}
BENCHMARK(BM_TrayAnimation)->Arg(1)->Arg(0)->ArgNames({"animating"})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Qt's own floor for the same panel traffic: a bare QSystemTrayIcon handed
// the 44 frames, painted beforehand, from a plain 0.05 s QTimer. What the
// animation costs above this is ours.
void BM_BareTrayIconFloor(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<QIcon> icons;
    for (int frame = 0; frame < quorbel::WaveFrames::framesPerLoop; ++frame) {
      icons.push_back(quorbel::WaveFrames::render(frame, {})->icon());
    }
    QSystemTrayIcon tray(icons[0]);
    tray.show();
    const std::string followed = askHost("follow\n");
    if (followed.rfind("following", 0) != 0) state.SkipWithError("the panel never saw the item");
    runFor(1);
    const PanelCount before = panelCount();
    std::size_t next = 1;
    int handOvers = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(50);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      tray.setIcon(icons[next]);
      next = (next + 1) % icons.size();
      ++handOvers;
    });
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    timer.start();
    runFor(kSeconds);
    timer.stop();
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const PanelCount after = panelCount();
    tray.hide();
    state.SetIterationTime(wall);
    state.counters["cpu_share_pct"] = 100.0 * cpu / wall;
    state.counters["hand_overs"] = handOvers;
    countPanel(state, before, after);
  }
}
BENCHMARK(BM_BareTrayIconFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// What the animation's first loop costs once per style: the 44 frames drawn,
// then each one's square pictures made for the panel. Later loops reuse both.
void BM_AnimationFirstLoop(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<quorbel::WaveImagePtr> frames;
    const double cpu0 = cpuSeconds();
    for (int frame = 0; frame < quorbel::WaveFrames::framesPerLoop; ++frame) {
      frames.push_back(quorbel::WaveFrames::render(frame, {}));
    }
    const double cpu1 = cpuSeconds();
    quorbel::platform::StatusIconCache cache;
    for (const auto& frame : frames) benchmark::DoNotOptimize(cache.pixmaps(frame->icon(), true));
    const double cpu2 = cpuSeconds();
    state.SetIterationTime(cpu2 - cpu0);
    state.counters["draw_ms"] = 1000.0 * (cpu1 - cpu0);
    state.counters["encode_ms"] = 1000.0 * (cpu2 - cpu1);
  }
}
BENCHMARK(BM_AnimationFirstLoop)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CapturePathPerAudioSecond(benchmark::State& state) {
  constexpr std::size_t frames = 48000 * kSeconds;
  constexpr std::size_t chunk = 1440;  // 30 ms
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    samples[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 180 * t));
    samples[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 230 * t));
  }
  char pattern[] = "/tmp/quorbel-shell-bench-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  quorbel::CaptureReports quiet{[](auto&&...) {}, [](auto&&...) {}, [](auto&&...) {}};
  for (auto _ : state) {
    const double cpu0 = cpuSeconds();
    quorbel::AacWriter writer(folder / "bench.m4a", quiet);
    for (std::size_t at = 0; at < frames; at += chunk) {
      writer.append(std::span<const float>(samples.data() + 2 * at, 2 * chunk), 48000);
    }
    writer.close();
    const double cpu = cpuSeconds() - cpu0;
    state.SetIterationTime(cpu);
    state.counters["cpu_per_audio_second_pct"] = 100.0 * cpu / kSeconds;
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CapturePathPerAudioSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the panel child ----

int runHost(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  quorbel::test::FakeStatusHost host;
  if (!host.start()) {
    std::puts("failed");
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  std::size_t itemsSeen = 0;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[64] = {};
    if (std::fgets(buffer, sizeof buffer, stdin) == nullptr) {
      app.quit();
      return;
    }
    const std::string line = buffer;
    if (line == "follow\n") {
      // Each run shows a new item; the one before stays listed, so wait for
      // the newcomer rather than follow the item that has gone.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (host.items().size() <= itemsSeen && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      }
      const bool ok = host.items().size() > itemsSeen && host.followNewIcon();
      itemsSeen = host.items().size();
      std::puts(ok ? "following" : "no item");
    } else if (line == "report\n") {
      // Let fetches in flight land first.
      QEventLoop settle;
      QTimer::singleShot(200, &settle, &QEventLoop::quit);
      settle.exec();
      std::printf("fetches %d bytes %lld signals %d\n", host.iconFetches(), host.iconBytes(),
                  host.newIconSignals());
    }
    std::fflush(stdout);
  });
  return app.exec();
}

bool startHost(const char* self) {
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[1]);
    close(out[0]);
    execl(self, self, "--host", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  toHost = fdopen(in[1], "w");
  fromHost = fdopen(out[0], "r");
  char buffer[64] = {};
  return std::fgets(buffer, sizeof buffer, fromHost) != nullptr && std::string(buffer) == "ready\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--host") return runHost(argc, argv);
  if (std::getenv("QUORBEL_BENCH_PRIVATE_SESSION") == nullptr) {
    // A private bus and X server around the whole run.
    setenv("QUORBEL_BENCH_PRIVATE_SESSION", "1", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::vector<char*> args{const_cast<char*>(QUORBEL_WITH_XVFB), const_cast<char*>("dbus-run-session"),
                            const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(QUORBEL_WITH_XVFB, args.data());
    std::perror("with_xvfb.sh");
    return 1;
  }
  char self[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0 || !startHost(self)) {
    std::cerr << "desktop_shell_bench: the panel did not start\n";
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fclose(toHost);
  int status = 0;
  wait(&status);
  return 0;
}
