// Streaming SHA-256 of a 1 GiB file in 1 MiB chunks, against the reference
// tool `openssl dgst -sha256` on the same file. Prints ours / reference
// throughput; the goal is at least 0.9.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "bench/upload_core/bench_files.h"
#include "upload_core/sha256_stream.h"

namespace {

constexpr std::int64_t kFileBytes = std::int64_t{1} << 30;

quorbel::bench::ScratchDir* scratch = nullptr;
double bestOurs = std::numeric_limits<double>::max();
double bestOpenssl = std::numeric_limits<double>::max();

std::filesystem::path file() { return scratch->path() / "sha.bin"; }

void BM_Sha256Stream(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(quorbel::upload::sha256OfFile(file()));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    bestOurs = std::min(bestOurs, took.count());
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_OpensslDgst(benchmark::State& state) {
  for (auto _ : state) {
    const double took = quorbel::bench::runCommand({"openssl", "dgst", "-sha256", file().string()});
    if (took < 0) {
      state.SkipWithError("openssl dgst failed");
      return;
    }
    bestOpenssl = std::min(bestOpenssl, took);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

BENCHMARK(BM_Sha256Stream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDgst)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  quorbel::bench::ScratchDir dir;
  scratch = &dir;
  quorbel::bench::makeFile(file(), kFileBytes);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  std::printf("sha256: ours %.0f MiB/s, openssl dgst %.0f MiB/s, ratio %.3f (goal >= 0.9)\n",
              mib / bestOurs, mib / bestOpenssl, bestOpenssl / bestOurs);
  return 0;
}
