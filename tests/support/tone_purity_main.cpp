// tone_purity FILE CHANNELS HZ... : how clean each channel's tone is, per
// second, in raw 32-bit float samples at 48 kHz (what `ffmpeg -f f32le`
// writes), one HZ per channel (0 leaves that channel out). Prints every
// measured second and exits 1 when one lies over the bound, 2 on a usage or
// file error.
//   --bound DB   the bound (tone_purity.h's purityBoundDb by default)
//   --from S     the first second measured (0 by default)
//   --skip A:B   leaves the seconds from A to B out (may repeat)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/tone_purity.h"

int main(int argc, char** argv) {
  using namespace quorbel::test;
  double bound = purityBoundDb;
  double from = 0;
  std::vector<std::pair<double, double>> skips;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bound" && i + 1 < argc) {
      bound = std::atof(argv[++i]);
    } else if (arg == "--from" && i + 1 < argc) {
      from = std::atof(argv[++i]);
    } else if (arg == "--skip" && i + 1 < argc) {
      const std::string span = argv[++i];
      const auto colon = span.find(':');
      if (colon == std::string::npos) return 2;
      skips.emplace_back(std::atof(span.substr(0, colon).c_str()),
                         std::atof(span.substr(colon + 1).c_str()));
    } else {
      rest.push_back(arg);
    }
  }
  if (rest.size() < 3) {
    std::fprintf(stderr, "usage: tone_purity [--bound DB] [--from S] [--skip A:B] FILE CHANNELS HZ...\n");
    return 2;
  }
  const auto channels = static_cast<std::size_t>(std::atoi(rest[1].c_str()));
  if (channels < 1 || rest.size() != 2 + channels) {
    std::fprintf(stderr, "tone_purity: one HZ per channel\n");
    return 2;
  }
  std::ifstream in(rest[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tone_purity: cannot read %s\n", rest[0].c_str());
    return 2;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::copy(bytes.begin(), bytes.begin() + static_cast<long>(samples.size() * sizeof(float)),
            reinterpret_cast<char*>(samples.data()));
  const std::size_t frames = samples.size() / channels;
  const double seconds = static_cast<double>(frames) / 48000.0;
  int status = 0;
  for (std::size_t ch = 0; ch < channels; ++ch) {
    const double hz = std::atof(rest[2 + ch].c_str());
    if (hz <= 0) continue;
    std::vector<PurityWindow> kept;
    for (const auto& w : tonePurity(samples.data() + ch, frames, channels, 48000, hz, from, seconds)) {
      bool skipped = false;
      for (const auto& [a, b] : skips) skipped = skipped || (w.startSec + 1.0 > a && w.startSec < b);
      if (!skipped) kept.push_back(w);
    }
    const auto rough = roughWindows(kept, bound);
    std::printf("channel %zu, %g Hz: %zu s measured, %zu over %g dB: %s\n", ch, hz, kept.size(),
                rough.size(), bound, purityText(kept).c_str());
    if (!rough.empty()) status = 1;
  }
  return status;
}
