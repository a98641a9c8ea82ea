// A whole queue delivered by one flush of the real uploader, run in a child
// process (create call, digest, granted parts cut into slice files and sent
// by three workers, assembly) to the loopback fake ingest service, against
// the reference tool `curl -T` putting the same files one after another to
// the same server's /sink. Queues: 8 files of 128 MiB and 1 file of 1 GiB.
// Prints ours / reference throughput (goal at least 0.9) and the uploader's
// peak resident memory (the child's VmHWM; goal below 64 MiB, and flat
// between the two queues).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/upload_core/bench_files.h"
#include "tests/support/fake_ingest.h"
#include "tests/support/loopback_server.h"

extern char** environ;

namespace {

using namespace quorbel;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kPartSize = 8 * kMiB;

struct Figures {
  double ours = std::numeric_limits<double>::max();
  double curl = std::numeric_limits<double>::max();
  long peakKib = 0;
  std::int64_t bytes = 0;
};

bench::ScratchDir* scratch = nullptr;
test::FakeIngest* ingest = nullptr;
test::LoopbackServer* api = nullptr;
std::map<std::string, Figures> figures;

std::string shape(std::int64_t files, std::int64_t mib) {
  return std::to_string(files) + " x " + std::to_string(mib) + " MiB";
}

// The source files of a queue, made once.
std::vector<std::filesystem::path> sources(std::int64_t files, std::int64_t mib) {
  std::vector<std::filesystem::path> out;
  for (std::int64_t i = 0; i < files; ++i) {
    const auto file = scratch->path() / ("src-" + std::to_string(mib) + "-" + std::to_string(i) + ".m4a");
    if (!std::filesystem::exists(file)) bench::makeFile(file, mib * kMiB);
    out.push_back(file);
  }
  return out;
}

// Runs the uploader child on a queue; seconds, and its VmHWM from its output.
double runUploader(const std::filesystem::path& queue, const std::filesystem::path& parts, long& peakKib) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<std::string> args{UPLOADER_CHILD, api->baseUrl(), ingest->baseUrl(), queue.string(),
                                parts.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (spawned != 0) {
    ::close(pipefd[0]);
    return -1;
  }
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (const auto at = output.find("vmhwm_kib "); at != std::string::npos) {
    peakKib = std::stol(output.substr(at + 10));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
}

void BM_UploaderFlush(benchmark::State& state) {
  const std::int64_t files = state.range(0);
  const std::int64_t mib = state.range(1);
  const auto inputs = sources(files, mib);
  auto& f = figures[shape(files, mib)];
  f.bytes = files * mib * kMiB;
  for (auto _ : state) {
    state.PauseTiming();
    const auto queue = scratch->path() / "queue";
    const auto parts = scratch->path() / "parts";
    std::filesystem::remove_all(queue);
    std::filesystem::create_directories(queue);
    // Hard links: the queue holds the same warm pages as the reference's files.
    for (const auto& src : inputs) std::filesystem::create_hard_link(src, queue / src.filename());
    state.ResumeTiming();
    long peak = 0;
    const double took = runUploader(queue, parts, peak);
    if (took < 0) {
      state.SkipWithError("the uploader did not empty the queue");
      return;
    }
    f.ours = std::min(f.ours, took);
    f.peakKib = std::max(f.peakKib, peak);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

void BM_CurlPut(benchmark::State& state) {
  const std::int64_t files = state.range(0);
  const std::int64_t mib = state.range(1);
  const auto inputs = sources(files, mib);
  auto& f = figures[shape(files, mib)];
  for (auto _ : state) {
    double total = 0;
    for (const auto& src : inputs) {
      const double took = bench::runCommand({"curl", "-s", "-f", "-o", "/dev/null", "-T", src.string(),
                                             ingest->rootUrl() + "/sink/" + src.filename().string()});
      if (took < 0) {
        state.SkipWithError("curl failed");
        return;
      }
      total += took;
    }
    f.curl = std::min(f.curl, total);
  }
  state.SetBytesProcessed(state.iterations() * files * mib * kMiB);
}

BENCHMARK(BM_UploaderFlush)->Args({8, 128})->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPut)->Args({8, 128})->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploaderFlush)->Args({1, 1024})->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPut)->Args({1, 1024})->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::ScratchDir dir;
  scratch = &dir;
  // The service takes the digest on trust: a real store checksums on its own
  // machines, while here that work would take a core from the uploader.
  test::FakeIngest server(dir.path() / "store", {.partSize = kPartSize, .checkDigest = false});
  ingest = &server;
  test::LoopbackServer apiServer;
  apiServer.on("POST", "/recordings", test::ScriptedResponse{
      201, nlohmann::json{{"recording_id", "r"}, {"upload_token", "t"}, {"size_limit", 0}}.dump()});
  api = &apiServer;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [name, f] : figures) {
    const double mib = static_cast<double>(f.bytes) / kMiB;
    std::printf(
        "queue %s: uploader %.0f MiB/s, curl -T %.0f MiB/s, ratio %.3f (goal >= 0.9); "
        "uploader peak RSS %ld KiB (goal < 65536)\n",
        name.c_str(), mib / f.ours, mib / f.curl, f.curl / f.ours, f.peakKib);
  }
  return 0;
}
