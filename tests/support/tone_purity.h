#pragma once

// How clean a recorded tone is: per second of one side, the share of its
// energy that lies outside a narrow band around the tone it should carry.
// A level check passes a tone that is there but rough (dropped or repeated
// samples, a buffer read out of turn); this one does not.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quorbel::test {

struct PurityWindow {
  double startSec = 0;
  // 10·log10(energy outside ±toneBandHz of the tone / all the energy).
  double outsideDb = 0;
  double rms = 0;
};

// Half the width of the band counted as the tone.
inline constexpr double toneBandHz = 3.0;
// What our AAC at 64 kb/s leaves of a pure tone is about −34 dB; a side read
// out of turn a few times a second is at about −12 dB.
inline constexpr double purityBoundDb = -30.0;
// Below this RMS a window holds no tone to judge (an amplitude of 0.01).
inline constexpr double silentRms = 0.007;

// Every whole second of `samples` (one channel, every `stride`-th value of
// `data`) from `fromSec` to `toSec`, Hann-windowed, measured against `hz`.
// Seconds quieter than silentRms are left out: nothing was played there to
// be rough, and their noise says nothing about the tone.
std::vector<PurityWindow> tonePurity(const float* data, std::size_t frames, std::size_t stride,
                                     int rate, double hz, double fromSec, double toSec);
std::vector<PurityWindow> tonePurity(const std::vector<float>& samples, int rate, double hz,
                                     double fromSec, double toSec);

// Where a steady tone falls silent between `fromSec` and `toSec`: runs of
// 10 ms blocks under a tenth of the median block's level, as (start, end)
// seconds.
using Spans = std::vector<std::pair<double, double>>;
Spans dropouts(const std::vector<float>& samples, int rate, double fromSec, double toSec);
// The spans of `a` that overlap one of `b`.
Spans overlapping(const Spans& a, const Spans& b);
// The windows that touch none of `spans`.
std::vector<PurityWindow> outside(const std::vector<PurityWindow>& windows, const Spans& spans);

// The windows over `boundDb`.
std::vector<PurityWindow> roughWindows(const std::vector<PurityWindow>& windows,
                                       double boundDb = purityBoundDb);
// The windows as text ("12.0 s −33.8 dB, …"), for a failure's message.
std::string purityText(const std::vector<PurityWindow>& windows);

}  // namespace quorbel::test
