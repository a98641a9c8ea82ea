// One read of a real Chromium window over the accessibility bus, as the
// site tracker makes it on the reader's queue.
//
// Reference: the read's 250 ms budget. Goal: a 20-tab window read within
// 25 ms (a tenth of the budget), beside the same read walking element by
// element without the Collection queries ("walk"). Counters: libatspi calls
// per read and the tabs found. Run it on a desktop of its own:
//   tests/platform/accessibility/with_chromium_desktop.sh build/release/bench/desktop_detection/bench_atspi_read

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/detection/browser_context_reader.h"
#include "platform/accessibility/atspi/atspi_accessibility.h"
#include "platform/process/sim_process_info.h"
#include "platform/workspace/sim_running_applications.h"
#include "tests/support/a11y_switch.h"
#include "tests/support/chromium_browser.h"
#include "tests/support/loopback_server.h"

namespace {

namespace p = quorbel::platform;
using quorbel::BrowserContextReader;

struct Window {
  std::unique_ptr<quorbel::test::ChromiumBrowser> browser;
  std::size_t tabs = 0;
};

quorbel::test::LoopbackServer* server = nullptr;
Window windows[2];  // 3 tabs, 20 tabs

Window open(std::size_t tabs) {
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < tabs; ++i) urls.push_back(server->baseUrl() + "/page" + std::to_string(i) + ".html");
  Window window{std::make_unique<quorbel::test::ChromiumBrowser>(urls, std::vector<std::string>{}), tabs};
  return window;
}

bool ready(p::Accessibility& ax, const Window& window) {
  p::SimRunningApplications apps({{window.browser->pid(), "chromium", "Chromium", true, ""}});
  p::SimProcessInfo processes;
  quorbel::DesktopFacts facts{nullptr, &processes, &apps, &ax, nullptr};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    if (BrowserContextReader::read(facts, window.browser->pid(), false).read.tabs.size() == window.tabs) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

void readWindow(benchmark::State& state, std::size_t which, bool collections) {
  auto ax = p::makeAtspiAccessibility(p::AtspiOptions{collections});
  if (ax == nullptr) {
    state.SkipWithError("no accessibility bus");
    return;
  }
  const Window& window = windows[which];
  p::SimRunningApplications apps({{window.browser->pid(), "chromium", "Chromium", true, ""}});
  p::SimProcessInfo processes;
  quorbel::DesktopFacts facts{nullptr, &processes, &apps, ax.get(), nullptr};
  std::size_t tabs = 0;
  const auto before = p::atspiCallCount(*ax);
  for (auto _ : state) {
    const auto result = BrowserContextReader::read(facts, window.browser->pid(), false);
    tabs = result.read.tabs.size();
    benchmark::DoNotOptimize(result);
  }
  const auto calls = p::atspiCallCount(*ax) - before;
  state.counters["calls"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
  state.counters["tabs"] = static_cast<double>(tabs);
  if (tabs != window.tabs) state.SkipWithError("the read missed tabs");
}

void BM_Read3Tabs(benchmark::State& state) { readWindow(state, 0, true); }
void BM_Read3TabsWalk(benchmark::State& state) { readWindow(state, 0, false); }
void BM_Read20Tabs(benchmark::State& state) { readWindow(state, 1, true); }
void BM_Read20TabsWalk(benchmark::State& state) { readWindow(state, 1, false); }
BENCHMARK(BM_Read3Tabs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read3TabsWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read20Tabs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read20TabsWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  quorbel::test::LoopbackServer pages;
  for (int i = 0; i < 20; ++i) {
    const std::string title = "Page number " + std::to_string(i);
    pages.on("GET", "/page" + std::to_string(i) + ".html",
             quorbel::test::ScriptedResponse{200, "<!doctype html><title>" + title + "</title><p>" + title,
                                             "text/html"});
  }
  server = &pages;
  quorbel::test::setAccessibilitySwitch(true);
  auto ax = p::makeAtspiAccessibility();
  if (ax == nullptr) {
    std::fprintf(stderr, "no accessibility bus: run under with_chromium_desktop.sh\n");
    return 1;
  }
  windows[0] = open(3);
  windows[1] = open(20);
  for (const auto& window : windows) {
    if (!ready(*ax, window)) {
      std::fprintf(stderr, "a browser window never showed its %zu tabs\n", window.tabs);
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  windows[0] = {};
  windows[1] = {};
  return 0;
}
