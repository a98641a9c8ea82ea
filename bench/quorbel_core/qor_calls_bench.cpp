// The decision core on the host's hot paths: one poll observation of a
// running call, and one 50 ms talk-meter window.
//
// Reference: the budget of 1 µs per observation or window (the poll runs
// every 0.7 s on the main thread, the meter on the capture's drain queue).
// Each benchmark prints `vs_1us`, its median time divided by that budget,
// and `allocs_per_op`, heap allocations per observation or window.
//
// Run: build/release/bench/quorbel_core/bench_qor_calls
//        --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "alloc_counter.h"
#include "quorbel/qor.h"

namespace {

void report(benchmark::State& state, std::uint64_t allocsBefore) {
  const double ops = static_cast<double>(state.iterations());
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(quorbel::bench::allocations() - allocsBefore) / ops);
  // Seconds per op divided by 1 µs.
  state.counters["vs_1us"] = benchmark::Counter(ops * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A call application recording, its holder seen at every poll.
void BM_ObserveSteadyCall(benchmark::State& state) {
  QorWatcher* w = qor_watcher_new();
  qor_watcher_set_choice(w, "com.example.recorder.other", 1);
  qor_watcher_set_choice(w, "com.example.never", 2);
  QorEvent start = qor_watcher_observe(w, "us.zoom.xos", false, 0.0);
  qor_string_free(start.app);
  double now = 0.0;
  bool output = false;
  const std::uint64_t before = quorbel::bench::allocations();
  for (auto _ : state) {
    now += 0.7;
    output = !output;
    QorEvent e = qor_watcher_observe(w, "us.zoom.xos", output, now);
    benchmark::DoNotOptimize(e);
  }
  report(state, before);
  qor_watcher_free(w);
}
BENCHMARK(BM_ObserveSteadyCall);

// A browser call on a known site: the gate is consulted at every poll.
void BM_ObserveSteadyBrowserCall(benchmark::State& state) {
  QorWatcher* w = qor_watcher_new();
  qor_watcher_set_context_supported(w, true);
  QorEvent e0 = qor_watcher_observe(w, "com.google.Chrome", false, 0.0);
  const std::uint64_t token = qor_watcher_take_context_request(w, 0.0);
  qor_watcher_set_context(w, token, true, "Meet - Microphone recording", 0, "https://meet.google.com/abc", false, 0.1);
  QorEvent start = qor_watcher_observe(w, "com.google.Chrome", false, 0.7);
  qor_string_free(e0.app);
  qor_string_free(start.app);
  double now = 0.7;
  const std::uint64_t before = quorbel::bench::allocations();
  for (auto _ : state) {
    now += 0.7;
    QorEvent e = qor_watcher_observe(w, "com.google.Chrome", true, now);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(qor_watcher_take_context_request(w, now));
  }
  report(state, before);
  qor_watcher_free(w);
}
BENCHMARK(BM_ObserveSteadyBrowserCall);

// Nobody holds the microphone.
void BM_ObserveIdle(benchmark::State& state) {
  QorWatcher* w = qor_watcher_new();
  double now = 0.0;
  const std::uint64_t before = quorbel::bench::allocations();
  for (auto _ : state) {
    now += 0.7;
    QorEvent e = qor_watcher_observe(w, nullptr, false, now);
    benchmark::DoNotOptimize(e);
  }
  report(state, before);
  qor_watcher_free(w);
}
BENCHMARK(BM_ObserveIdle);

// One 50 ms window of two speaking tracks.
void BM_TalkPush(benchmark::State& state) {
  std::vector<float> levels(4096);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    levels[i] = i % 4 == 3 ? 0.002f : 0.05f + 0.1f * static_cast<float>(std::sin(static_cast<double>(i)));
  }
  QorTalkMeter* meter = qor_talk_new();
  std::size_t i = 0;
  const std::uint64_t before = quorbel::bench::allocations();
  for (auto _ : state) {
    qor_talk_push(meter, levels[i & 4095], levels[(i + 1000) & 4095]);
    ++i;
  }
  report(state, before);
  qor_talk_free(meter);
}
BENCHMARK(BM_TalkPush);

}  // namespace

BENCHMARK_MAIN();
