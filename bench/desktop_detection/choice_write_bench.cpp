// A choice the user makes is written on the main thread: the choice and its
// time go to the defaults file in one whole-file rewrite, flushed to disk
// before it is renamed over the old one. The figure is the median of single
// writes ("median" of the repetitions, one write each) on a store that holds
// a year of use: 60 applications and 300 sites with their times, on the
// disk the temporary folder is on. For reference, the same two values as two
// separate whole-file writes, as they once were.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "desktop/detection/app_choice_store.h"
#include "platform/defaults/json_file_defaults.h"
#include "platform/runloop/clock.h"

namespace {

using quorbel::AppChoice;
using quorbel::AppChoiceStore;

struct Folder {
  Folder() {
    std::string path = (std::filesystem::temp_directory_path() / "choice-bench-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) std::abort();
    root = path;
  }
  ~Folder() { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

quorbel::platform::JsonFileDefaults& defaults() {
  static Folder folder;
  static quorbel::platform::JsonFileDefaults made(folder.root / "defaults.json");
  return made;
}

AppChoiceStore& store() {
  static AppChoiceStore* store = [] {
    auto* made = new AppChoiceStore(defaults(), quorbel::platform::SystemClock::shared());
    for (int i = 0; i < 60; ++i) made->set(i % 3 == 0 ? AppChoice::never : AppChoice::record, "com.example.app" + std::to_string(i));
    for (int i = 0; i < 300; ++i) made->setSite(AppChoice::record, "site" + std::to_string(i) + ".example.org");
    return made;
  }();
  return *store;
}

void BM_ChoiceWrite(benchmark::State& state) {
  AppChoiceStore& choices = store();
  static int round = 0;
  for (auto _ : state) {
    choices.set(++round % 2 == 0 ? AppChoice::record : AppChoice::never, "com.example.app7");
  }
}
BENCHMARK(BM_ChoiceWrite)
    ->Iterations(1)
    ->Repetitions(200)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ChoiceAndTimeAsTwoWrites(benchmark::State& state) {
  store();
  auto& file = defaults();
  const auto choices = *file.value(AppChoiceStore::kAppChoices);
  const auto times = *file.value(AppChoiceStore::kAppTimes);
  for (auto _ : state) {
    file.setValue(AppChoiceStore::kAppChoices, choices);
    file.setValue(AppChoiceStore::kAppTimes, times);
  }
}
BENCHMARK(BM_ChoiceAndTimeAsTwoWrites)
    ->Iterations(1)
    ->Repetitions(200)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
