// AacWriter against the ffmpeg command-line AAC encoder.
//
// Reference: `ffmpeg -f f32le -ar 48000 -ac 2 -i <pcm> -c:a aac -aac_coder fast -b:a 64k
// <out.m4a>` (the writer's own quantizer search, so like is compared with like)
// on the same 10 minutes of stereo 48 kHz PCM that the writer gets in the
// drain's 30 ms chunks. Prints the writer's speed as a multiple of ffmpeg's
// (goal: at least 0.9).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "desktop/capture/aac_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFrames = 48000 * 600;  // ten minutes
constexpr std::size_t kChunk = 1440;           // 30 ms

struct Fixture {
  fs::path folder;
  fs::path pcm;
  std::vector<float> samples;

  Fixture() {
    char pattern[] = "/tmp/quorbel-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    pcm = folder / "input.f32le";
    // Speech-like material: a voice-band tone under a syllable envelope with
    // a little noise, different in each channel.
    samples.resize(kFrames * 2);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < kFrames; ++i) {
      const double t = static_cast<double>(i) / 48000.0;
      const double envelope = std::pow(std::sin(std::numbers::pi * std::fmod(t, 0.25) / 0.25), 2);
      seed = seed * 1664525u + 1013904223u;
      const double noise = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
      samples[2 * i] = static_cast<float>(
          envelope * (0.3 * std::sin(2 * std::numbers::pi * 180 * t) + 0.05 * noise));
      samples[2 * i + 1] = static_cast<float>(
          envelope * (0.3 * std::sin(2 * std::numbers::pi * 230 * t) - 0.05 * noise));
    }
    std::ofstream out(pcm, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AacWriter(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.folder / "writer.m4a";
  quorbel::CaptureReports quiet{[](auto&&...) {}, [](auto&&...) {}, [](auto&&...) {}};
  for (auto _ : state) {
    quorbel::AacWriter writer(out, quiet);
    for (std::size_t at = 0; at < kFrames; at += kChunk) {
      writer.append(std::span<const float>(f.samples.data() + 2 * at, 2 * kChunk), 48000);
    }
    writer.close();
    if (writer.failed()) state.SkipWithError("writer failed");
  }
  state.counters["audio_s"] = static_cast<double>(kFrames) / 48000.0;
}

void BM_FfmpegCli(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string input = f.pcm.string();
  const std::string output = (f.folder / "ffmpeg.m4a").string();
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                                   "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", input,
                                   "-c:a", "aac", "-aac_coder", "fast", "-b:a", "64k", output};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("ffmpeg not found");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("ffmpeg failed");
  }
}

// Sums the real time of each side so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string name = run.benchmark_name();
      (name.rfind("BM_AacWriter", 0) == 0 ? writer : ffmpeg) += run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double writer = 0;
  double ffmpeg = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The two sides take turns, so a change in the machine's load hits both.
  for (int round = 1; round <= 3; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("BM_AacWriter" + suffix).c_str(), BM_AacWriter)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    benchmark::RegisterBenchmark(("BM_FfmpegCli" + suffix).c_str(), BM_FfmpegCli)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.writer > 0 && reporter.ffmpeg > 0) {
    std::printf("AacWriter speed / ffmpeg CLI speed: %.2fx (goal >= 0.90)\n",
                reporter.ffmpeg / reporter.writer);
  }
  benchmark::Shutdown();
  return 0;
}
