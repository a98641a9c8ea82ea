// Decision-core work done at every 0.7 s poll: classifying the holder,
// cleaning the address bar and looking for the capture marker on every tab of
// a 20-tab browser window.
//
// Reference: the poll's own budget. The core's share of one poll must stay
// far below one millisecond; each benchmark prints "of_1ms", its time per
// iteration divided by 1 ms (with the library's SI suffixes: "u" is 1e-6,
// "m" is 1e-3).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "apps.h"
#include "sites.h"
#include "tabctx.h"

namespace {

using namespace quorbel::core;

const std::vector<std::string> kHolders = {
    "com.google.Chrome",        "us.zoom.xos",       "com.microsoft.teams2",
    "ru.keepcoder.Telegram",    "com.apple.Safari",  "org.mozilla.firefox",
    "com.hnc.Discord",          "Zoom.exe",          "com.example.UnknownRecorder",
    "company.thebrowser.Browser"};

const std::vector<std::string> kAddresses = {
    "https://meet.google.com/abc-defg-hij?authuser=0",
    "https://us02web.zoom.us/j/85512345678?pwd=SGVsbG8gd29ybGQ#success",
    "teams.microsoft.com/v2/?meetingjoin=true",
    "https://xn--e1afmkfd.xn--p1ai/путь/к/странице",
    "web.telegram.org/k/#@durov",
    "  https://www.youtube.com/watch?v=dQw4w9WgXcQ  ",
    "https://user:secret@docs.example.org:8443/a/b/c?d=e"};

// A realistic window: long page titles, a few Safari-style button labels,
// and the meeting tab carrying the Chromium microphone phrase.
std::vector<std::string> windowTabs() {
  std::vector<std::string> tabs = {
      "Inbox (1,204) - someone@example.com - Example Mail",
      "Quarterly planning – Google Docs",
      "Pull request #4711: Fix the audio drain under load · example/project",
      "Jira board – Sprint 42 – Example Software",
      "Stack Overflow - How do I join a vector of strings?",
      "Погода в Москве на 10 дней — Яндекс.Погода",
      "YouTube",
      "Hacker News",
      "Calendar - Week of March 3, 2025",
      "Spotify – Web Player: Music for everyone",
      "Figma – Design system v3",
      "Notion – Team wiki / Onboarding",
      "Amazon.de: Günstige Preise für Elektronik & Foto",
      "Grafana - Latency dashboard",
      "Slack | general | Example Workspace",
      "Example Weekly Sync - Microphone recording",
      "Twitter / X: Home",
      "Wikipedia, the free encyclopedia",
      "ChatGPT",
      "Google Translate\x1F" "Close Tab\x1F" "Mute Tab"};
  return tabs;
}

// Times the benchmark loop itself so that the ratio prints as a plain number.
class Budget {
 public:
  explicit Budget(benchmark::State& state) : state_(state), start_(Clock::now()) {}
  ~Budget() {
    const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start_;
    const auto iterations =
        static_cast<double>(std::max<benchmark::IterationCount>(state_.iterations(), 1));
    state_.counters["of_1ms"] = elapsed.count() / iterations;
  }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  benchmark::State& state_;
  Clock::time_point start_;
};

void BM_AppKind(benchmark::State& state) {
  std::size_t i = 0;
  const Budget budget(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(appKind(kHolders[i++ % kHolders.size()]));
  }
}
BENCHMARK(BM_AppKind);

void BM_NormalizeSite(benchmark::State& state) {
  std::size_t i = 0;
  const Budget budget(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalizeSite(kAddresses[i++ % kAddresses.size()]));
  }
}
BENCHMARK(BM_NormalizeSite);

void BM_HasMarkerWholeWindow(benchmark::State& state) {
  const auto tabs = windowTabs();
  const Budget budget(state);
  for (auto _ : state) {
    int marked = 0;
    for (const auto& tab : tabs) marked += hasMarker(tab) ? 1 : 0;
    benchmark::DoNotOptimize(marked);
  }
}
BENCHMARK(BM_HasMarkerWholeWindow);

// Everything the core does for one poll with a browser holding the
// microphone and its window read: classify, parse the tab text, resolve.
void BM_OnePoll(benchmark::State& state) {
  std::string text;
  for (const auto& tab : windowTabs()) text += tab + "\n";
  const Budget budget(state);
  for (auto _ : state) {
    const std::string_view holder = "com.google.Chrome";
    benchmark::DoNotOptimize(appKind(holder));
    benchmark::DoNotOptimize(isBrowser(holder));
    const auto read =
        browserReadFromText(text, 15, "https://meet.google.com/abc-defg-hij?authuser=0", false);
    auto obs = resolve(read);
    if (obs && obs->site) benchmark::DoNotOptimize(catalogKind(*obs->site));
    benchmark::DoNotOptimize(obs);
  }
}
BENCHMARK(BM_OnePoll);

}  // namespace

BENCHMARK_MAIN();
