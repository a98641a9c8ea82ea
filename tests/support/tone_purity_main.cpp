// tone_purity [--talk] [--joins N] [--from S] [--skip A:B]... FILE LEFT_HZ RIGHT_HZ
// tone_purity [--talk] --at S [--at S]... FILE LEFT_HZ RIGHT_HZ
// How clean the tones of a stereo recording are, per second, judged as
// roughSides (tone_purity.h) does: FILE holds raw 32-bit float pairs at
// 48 kHz (what `ffmpeg -f f32le -ac 2 -ar 48000` writes); a HZ of 0 leaves
// that side out. Prints what was measured of each side and the verdict;
// exits 1 when a side is rough, 2 on a usage or file error.
//   --talk       the tones talk (tests/support/talk_pattern.h)
//   --joins N    the recording holds N joins of two stretches of the call
//                it kept no time between (its audio server went and came
//                back)
//   --from S     the first second judged (0 by default)
//   --skip A:B   leaves the seconds from A to B out (a gap known to be there)
//   --at S       measures only the second from S, whatever is there, and
//                judges nothing: what another recording holds where ours
//                has a phrase (a second quieter than a tone is left out)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/talk_pattern.h"
#include "tests/support/tone_purity.h"

int main(int argc, char** argv) {
  using namespace quorbel::test;
  double from = 0;
  bool talk = false;
  int joins = 0;
  Spans skips;
  std::vector<double> ats;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--talk") {
      talk = true;
    } else if (arg == "--joins" && i + 1 < argc) {
      joins = std::atoi(argv[++i]);
    } else if (arg == "--from" && i + 1 < argc) {
      from = std::atof(argv[++i]);
    } else if (arg == "--at" && i + 1 < argc) {
      ats.push_back(std::atof(argv[++i]));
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
  if (rest.size() != 3) {
    std::fprintf(stderr,
                 "usage: tone_purity [--talk] [--joins N] [--from S] [--skip A:B]... [--at S]... "
                 "FILE LEFT_HZ RIGHT_HZ\n");
    return 2;
  }
  std::ifstream in(rest[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tone_purity: cannot read %s\n", rest[0].c_str());
    return 2;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  const std::size_t frames = bytes.size() / (2 * sizeof(float));
  std::vector<float> left(frames);
  std::vector<float> right(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    std::memcpy(&left[i], bytes.data() + 8 * i, sizeof(float));
    std::memcpy(&right[i], bytes.data() + 8 * i + 4, sizeof(float));
  }
  constexpr int rate = 48000;
  const double seconds = static_cast<double>(frames) / rate;
  const double hz[2] = {std::atof(rest[1].c_str()), std::atof(rest[2].c_str())};
  const std::vector<float>* sides[2] = {&left, &right};
  if (!ats.empty()) {
    for (int side = 0; side < 2; ++side) {
      if (hz[side] <= 0) continue;
      std::vector<PurityWindow> windows;
      for (const double at : ats) {
        const auto one = tonePurity(*sides[side], rate, hz[side], at, at + 1.0,
                                    talk ? talkSyllableHz : 0.0);
        windows.insert(windows.end(), one.begin(), one.end());
      }
      std::printf("%s, %g Hz: %s\n", side == 0 ? "left" : "right", hz[side],
                  purityText(windows).c_str());
    }
    return 0;
  }
  for (int side = 0; side < 2; ++side) {
    if (hz[side] <= 0) continue;
    const auto windows = outside(talk ? talkPurity(*sides[side], rate, hz[side], from, seconds)
                                      : tonePurity(*sides[side], rate, hz[side], from, seconds),
                                 skips);
    std::printf("%s, %g Hz: %s\n", side == 0 ? "left" : "right", hz[side],
                purityText(windows).c_str());
  }
  const std::string rough =
      roughSides(left, hz[0], right, hz[1], rate, from, seconds, talk, skips, joins);
  std::printf("%s\n", rough.empty() ? "clean" : ("rough: " + rough).c_str());
  return rough.empty() ? 0 : 1;
}
