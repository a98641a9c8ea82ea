// Detection work on the main thread at every 0.7 s poll, and the window read
// on the reader's queue.
//
// Reference: the budgets the application lives within. The poll's share
// (microphone scan over a 40-process world, deliver and request of the
// browser-site tracker) must stay under 1 ms of CPU ("cpu_of_1ms" is the
// poll thread's CPU time per poll divided by 1 ms, "of_1ms" the same for
// wall time); one simulated read of the 20-tab window under 1 ms of CPU,
// and its accessibility calls at a modelled 0.5 ms each (a D-Bus round trip
// to the browser) within the 250 ms budget ("modelled_ms"); the /proc listing
// of running applications, made once per browser episode, under 10 ms
// ("of_10ms").

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <string>

#include "desktop/detection/browser_site.h"
#include "desktop/detection/mic_monitor.h"
#include "platform/accessibility/sim/sim_accessibility.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/process/sim_process_info.h"
#include "platform/runloop/manual_loop.h"
#include "platform/workspace/proc_running_applications.h"
#include "platform/workspace/sim_running_applications.h"

namespace {

namespace p = quorbel::platform;
using quorbel::BrowserContextReader;
using quorbel::BrowserSite;
using quorbel::DesktopFacts;
using quorbel::MicMonitor;

constexpr std::int32_t kBrowser = 100;

// This thread's CPU time, in seconds.
double threadCpu() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
constexpr std::int32_t kAudio = 101;
const std::string kFixture =
    std::string(QUORBEL_SOURCE_DIR) + "/data/accessibility/chromium_20_tabs_meet.json";

struct World {
  p::ManualClock clock;
  p::ManualLoop loop{clock};
  p::SimAudioWorld audio{clock};
  p::SimAccessibility ax{&clock};
  p::SimProcessInfo processes{{{kAudio, {"/opt/chrome/chrome", 0, kBrowser, std::nullopt}}}};
  p::SimRunningApplications apps{{{kBrowser, "com.google.Chrome", "Chrome", true, "120.0"}}};
  DesktopFacts facts{&audio, &processes, &apps, &ax, &clock};

  World() {
    for (int i = 0; i < 39; ++i) {
      audio.addProcess({2000 + i, "org.example.app" + std::to_string(i), false, i % 3 == 0, {}, {}});
    }
    audio.addProcess({kAudio, std::string("com.google.Chrome.helper"), true, true, {}, {}});
    ax.setTrusted(true);
    ax.setApplication(kBrowser, p::loadAXApplicationFile(kFixture));
  }
};

void BM_PollWithBrowserHolder(benchmark::State& state) {
  World w;
  QorWatcher* watcher = qor_watcher_new();
  BrowserSite site(w.facts, std::make_shared<p::ManualQueue>(w.loop), {}, nullptr);
  site.attach(watcher);
  MicMonitor monitor{{}, w.facts};
  std::chrono::duration<double> elapsed{0};
  double cpu = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = threadCpu();
    const double now = w.clock.uptime();
    site.deliver(watcher, now, false);
    auto holders = monitor.currentMicHolders(1);
    QorEvent e = qor_watcher_observe(watcher, holders.candidate ? holders.candidate->name.c_str() : nullptr,
                                     true, now);
    site.request(watcher, now, holders.candidate);
    cpu += threadCpu() - cpu0;
    elapsed += std::chrono::steady_clock::now() - t0;
    qor_string_free(e.app);
    state.PauseTiming();
    w.loop.advance(0.7);  // the read runs on its queue, outside the poll
    state.ResumeTiming();
  }
  state.counters["of_1ms"] = elapsed.count() / 1e-3 / static_cast<double>(state.iterations());
  state.counters["cpu_of_1ms"] = cpu / 1e-3 / static_cast<double>(state.iterations());
  qor_watcher_free(watcher);
}
BENCHMARK(BM_PollWithBrowserHolder);

void BM_SimWindowRead(benchmark::State& state) {
  World w;
  int calls = 0;
  int tabs = 0;
  for (auto _ : state) {
    w.ax.resetCounts();
    auto result = BrowserContextReader::read(w.facts, kBrowser, false);
    calls = w.ax.callCount();
    tabs = static_cast<int>(result.read.tabs.size());
    benchmark::DoNotOptimize(result);
  }
  state.counters["ax_calls"] = calls;
  state.counters["tabs"] = tabs;
  state.counters["modelled_ms"] = calls * 0.5;
}
BENCHMARK(BM_SimWindowRead);

void BM_ProcApplicationListing(benchmark::State& state) {
  p::ProcRunningApplications apps;
  std::size_t found = apps.list().size();  // the desktop entries are indexed once, here
  std::chrono::duration<double> elapsed{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto list = apps.list();
    elapsed += std::chrono::steady_clock::now() - t0;
    found = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["applications"] = static_cast<double>(found);
  state.counters["of_10ms"] = elapsed.count() / 10e-3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ProcApplicationListing);

}  // namespace

BENCHMARK_MAIN();
