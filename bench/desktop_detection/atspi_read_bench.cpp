// One read of a real Chromium window over the accessibility bus, as the
// site tracker makes it on the reader's queue.
//
// Reference: the read's 250 ms budget. Goal: a 20-tab window read within
// 25 ms (a tenth of the budget), beside the same read walking element by
// element without the Collection queries and without reading ahead
// ("walk"). Counters: exchanges with the bus per read ("calls": libatspi
// calls, a read-ahead of many questions counting once) and the share of
// reads that came back without every tab ("missed": out of budget). Before
// the timed reads: the first read of a browser just started (the one that
// switches its tab tree on), timed on fresh browsers, the read itself and
// until the tabs are all there; then one read of each window broken down by
// attribute (count, time, libatspi calls). Run it on a desktop of its own
// (QUORBEL_BENCH_STEADY_ONLY=1 leaves the first reads out):
//   tests/platform/accessibility/with_chromium_desktop.sh build/release/bench/desktop_detection/bench_atspi_read

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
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

// The seam's calls of one read, by attribute: how many, their wall time and
// the libatspi calls they made, so a slow read shows where its time goes.
class Profiled final : public p::Accessibility {
 public:
  explicit Profiled(p::Accessibility& inner) : inner_(inner) {}
  struct Cost {
    int count = 0;
    double ms = 0;
    std::uint64_t atspiCalls = 0;
  };
  std::map<std::string, Cost> costs;

  p::AXElement systemWide() override { return inner_.systemWide(); }
  p::AXElement application(std::int32_t pid) override { return inner_.application(pid); }
  p::AXCopyResult copyAttributeValue(const p::AXElement& element, std::string_view attribute) override {
    const auto calls = p::atspiCallCount(inner_);
    const auto t0 = std::chrono::steady_clock::now();
    auto result = inner_.copyAttributeValue(element, attribute);
    Cost& cost = costs[std::string(attribute)];
    cost.count += 1;
    cost.ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    cost.atspiCalls += p::atspiCallCount(inner_) - calls;
    return result;
  }
  p::AXError setAttributeValue(const p::AXElement& e, std::string_view a, const p::AXValue& v) override {
    return inner_.setAttributeValue(e, a, v);
  }
  p::AXError performAction(const p::AXElement& e, std::string_view a) override { return inner_.performAction(e, a); }
  p::AXError setMessagingTimeout(const p::AXElement& e, double s) override { return inner_.setMessagingTimeout(e, s); }
  bool isProcessTrusted() override { return inner_.isProcessTrusted(); }

 private:
  p::Accessibility& inner_;
};

void printProfile(const char* what, const std::map<std::string, Profiled::Cost>& costs, double totalMs) {
  std::printf("%s: %.2f ms\n", what, totalMs);
  for (const auto& [attribute, cost] : costs) {
    std::printf("  %-16s %4d reads %8.2f ms %5llu libatspi calls\n", attribute.c_str(), cost.count, cost.ms,
                static_cast<unsigned long long>(cost.atspiCalls));
  }
}

// One read of each window, its seam calls broken down, on a service that has
// already read it once (the steady state), for both ways of listing children.
void reportProfiles() {
  for (bool collections : {true, false}) {
    auto ax = p::makeAtspiAccessibility(p::AtspiOptions{.collections = collections, .readAhead = collections});
    for (const auto& window : windows) {
      Profiled profiled(*ax);
      p::SimRunningApplications apps({{window.browser->pid(), "chromium", "Chromium", true, ""}});
      p::SimProcessInfo processes;
      quorbel::DesktopFacts facts{nullptr, &processes, &apps, &profiled, nullptr};
      (void)BrowserContextReader::read(facts, window.browser->pid(), false);
      profiled.costs.clear();
      const auto t0 = std::chrono::steady_clock::now();
      const auto result = BrowserContextReader::read(facts, window.browser->pid(), false);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      const std::string what = std::to_string(window.tabs) + " tabs, " + (collections ? "collections" : "walk") +
                               ", " + std::to_string(result.read.tabs.size()) + " tabs read";
      printProfile(what.c_str(), profiled.costs, ms);
    }
  }
  std::fflush(stdout);
}

// The first sight of a browser whose window is on the bus but whose tab
// tree was never asked for: the read that asks, and the reads until every
// tab is there.
struct FirstRead {
  double firstMs = 0;
  double allTabsMs = 0;
  std::size_t reads = 0;
  std::map<std::string, Profiled::Cost> firstCosts;
};

std::optional<FirstRead> firstRead(std::size_t tabs) {
  const Window window = open(tabs);
  const pid_t pid = window.browser->pid();
  auto plain = p::makeAtspiAccessibility(
      p::AtspiOptions{.collections = false, .readAhead = false, .wakeBrowsers = false});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!plain->copyAttributeValue(plain->application(pid), "AXMainWindow").ok()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (std::size_t i = 0; i < tabs; ++i) {
    while (server->requestsTo("GET", "/page" + std::to_string(i) + ".html").empty()) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  auto ax = p::makeAtspiAccessibility();
  Profiled profiled(*ax);
  p::SimRunningApplications apps({{pid, "chromium", "Chromium", true, ""}});
  p::SimProcessInfo processes;
  quorbel::DesktopFacts facts{nullptr, &processes, &apps, &profiled, nullptr};
  FirstRead result;
  const auto t0 = std::chrono::steady_clock::now();
  auto ms = [&t0] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(); };
  while (std::chrono::steady_clock::now() < deadline) {
    const auto read = BrowserContextReader::read(facts, pid, false);
    if (++result.reads == 1) {
      result.firstMs = ms();
      result.firstCosts = profiled.costs;
    }
    if (read.read.tabs.size() == tabs) {
      result.allTabsMs = ms();
      return result;
    }
  }
  return std::nullopt;
}

void reportFirstReads() {
  for (std::size_t tabs : {std::size_t{3}, std::size_t{20}}) {
    for (int run = 0; run < 3; ++run) {
      const auto first = firstRead(tabs);
      if (!first) {
        std::printf("first read, %zu tabs: the tabs never showed\n", tabs);
        continue;
      }
      std::printf("first read with the wake call, %zu tabs: %.1f ms; all tabs after %.1f ms (%zu reads)\n", tabs,
                  first->firstMs, first->allTabsMs, first->reads);
      printProfile("  the first read", first->firstCosts, first->firstMs);
    }
  }
  std::fflush(stdout);
}

void readWindow(benchmark::State& state, std::size_t which, bool collections) {
  auto ax = p::makeAtspiAccessibility(p::AtspiOptions{.collections = collections, .readAhead = collections});
  if (ax == nullptr) {
    state.SkipWithError("no accessibility bus");
    return;
  }
  const Window& window = windows[which];
  p::SimRunningApplications apps({{window.browser->pid(), "chromium", "Chromium", true, ""}});
  p::SimProcessInfo processes;
  quorbel::DesktopFacts facts{nullptr, &processes, &apps, ax.get(), nullptr};
  std::size_t missed = 0;
  const auto before = p::atspiCallCount(*ax);
  for (auto _ : state) {
    const auto result = BrowserContextReader::read(facts, window.browser->pid(), false);
    // A read that ran out of its budget on a busy machine is one of the
    // measured reads, not a reason to drop the run.
    if (result.read.tabs.size() != window.tabs) ++missed;
    benchmark::DoNotOptimize(result);
  }
  const auto calls = p::atspiCallCount(*ax) - before;
  state.counters["calls"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
  state.counters["missed"] = static_cast<double>(missed) / static_cast<double>(state.iterations());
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
  if (std::getenv("QUORBEL_BENCH_STEADY_ONLY") == nullptr) reportFirstReads();
  windows[0] = open(3);
  windows[1] = open(20);
  for (const auto& window : windows) {
    if (!ready(*ax, window)) {
      std::fprintf(stderr, "a browser window never showed its %zu tabs\n", window.tabs);
      return 1;
    }
  }
  reportProfiles();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  windows[0] = {};
  windows[1] = {};
  return 0;
}
