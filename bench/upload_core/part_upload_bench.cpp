// A whole file sent through sendParts (three workers, each part cut into a
// temporary file and PUT by IngestClient) to the loopback fake ingest
// service, against the reference tool `curl -T` putting the same file to the
// same server in one request. Prints ours / reference throughput (goal at
// least 0.8) and this process's peak resident memory for a 256 MiB and a
// 1 GiB file, which must not grow with the file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>

#include "bench/upload_core/bench_files.h"
#include "tests/support/fake_ingest.h"
#include "tests/support/file_part_ports.h"
#include "tests/support/memory_journal.h"
#include "upload_core/ingest_client.h"
#include "upload_core/part_sender.h"
#include "upload_core/upload_timer.h"

namespace {

using namespace quorbel;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kPartSize = 8 * kMiB;

struct Figures {
  double bestOurs = std::numeric_limits<double>::max();
  double bestCurl = std::numeric_limits<double>::max();
  long peakRssOursKib = 0;
};

bench::ScratchDir* scratch = nullptr;
test::FakeIngest* ingest = nullptr;
std::map<std::int64_t, Figures> figures;

std::filesystem::path fileFor(std::int64_t bytes) {
  return scratch->path() / ("upload-" + std::to_string(bytes / kMiB) + ".bin");
}

void ensureFile(std::int64_t bytes) {
  for (const auto& entry : std::filesystem::directory_iterator(scratch->path())) {
    if (entry.path().filename().string().rfind("upload-", 0) == 0 && entry.path() != fileFor(bytes)) {
      std::filesystem::remove(entry.path());
    }
  }
  if (!std::filesystem::exists(fileFor(bytes))) bench::makeFile(fileFor(bytes), bytes);
}

void BM_SendParts(benchmark::State& state) {
  const std::int64_t bytes = state.range(0) * kMiB;
  ensureFile(bytes);
  const auto slices = scratch->path() / "slices";
  std::filesystem::create_directories(slices);
  const upload::IngestClient client(std::make_shared<upload::HttpSession>(), ingest->baseUrl(), "bench");
  for (auto _ : state) {
    const auto journal = test::MemoryJournal().store();
    journal.start(bytes);
    bench::resetPeakRss();
    const auto start = std::chrono::steady_clock::now();
    const auto grant = client.grantUpload(bytes, "", "", "tok");
    if (!grant.grant) {
      state.SkipWithError("no grant");
      return;
    }
    const auto run = upload::sendParts(
        grant.grant->parts, grant.grant->partSize, upload::UploadJournal{}, [] { return std::int64_t{0}; },
        test::filePartPorts(client, fileFor(bytes), slices, journal,
                            upload::SystemUploadTimer::shared()));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (run.stop != upload::PartStop::allPartsSent() || run.sentBytes != bytes) {
      state.SkipWithError("parts did not all arrive");
      return;
    }
    auto& f = figures[bytes];
    f.bestOurs = std::min(f.bestOurs, took.count());
    f.peakRssOursKib = std::max(f.peakRssOursKib, bench::peakRssKib());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_CurlPut(benchmark::State& state) {
  const std::int64_t bytes = state.range(0) * kMiB;
  ensureFile(bytes);
  for (auto _ : state) {
    const double took = bench::runCommand({"curl", "-s", "-f", "-o", "/dev/null", "-T",
                                           fileFor(bytes).string(), ingest->rootUrl() + "/sink/curl"});
    if (took < 0) {
      state.SkipWithError("curl failed");
      return;
    }
    auto& f = figures[bytes];
    f.bestCurl = std::min(f.bestCurl, took);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

BENCHMARK(BM_SendParts)->Arg(256)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPut)->Arg(256)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendParts)->Arg(1024)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPut)->Arg(1024)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::ScratchDir dir;
  scratch = &dir;
  // Nothing is completed here: the service need not digest the parts.
  test::FakeIngest server(dir.path() / "store", {.partSize = kPartSize, .checkDigest = false});
  ingest = &server;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [bytes, f] : figures) {
    const double mib = static_cast<double>(bytes) / kMiB;
    std::printf(
        "upload %lld MiB: sendParts %.0f MiB/s, curl -T %.0f MiB/s, ratio %.3f (goal >= 0.8); "
        "peak RSS during sendParts %ld KiB\n",
        static_cast<long long>(bytes / kMiB), mib / f.bestOurs, mib / f.bestCurl,
        f.bestCurl / f.bestOurs, f.peakRssOursKib);
  }
  return 0;
}
