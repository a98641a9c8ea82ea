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
  // The longest run of silence inside, in seconds (10 ms blocks under a
  // hundredth of the loudest): a talking tone's dips between syllables are
  // shorter than talkGapSeconds, a cycle the capture could not run is not.
  double silentRun = 0;
  // A talking tone's phrase that runs longer than a phrase is spoken, or
  // whose syllables do not come a syllable apart: the pieces of two
  // phrases the recording joins where it kept no time between them (the
  // call's audio server went and came back).
  bool joined = false;
};

inline constexpr double talkGapSeconds = 0.04;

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
// With `sidebandHz`, a tone that talks: its syllables (tests/support/
// talk_pattern.h) swing its level at that rate, which puts lines at
// hz ± sidebandHz; those bands count as the tone too.
std::vector<PurityWindow> tonePurity(const float* data, std::size_t frames, std::size_t stride,
                                     int rate, double hz, double fromSec, double toSec,
                                     double sidebandHz = 0);
std::vector<PurityWindow> tonePurity(const std::vector<float>& samples, int rate, double hz,
                                     double fromSec, double toSec, double sidebandHz = 0);

// Where a steady tone falls silent between `fromSec` and `toSec`: runs of
// 10 ms blocks under a tenth of the median block's level, as (start, end)
// seconds.
using Spans = std::vector<std::pair<double, double>>;
Spans dropouts(const std::vector<float>& samples, int rate, double fromSec, double toSec);
// The same for one tone among other sounds (what a speaker plays of one
// program beside another's): runs of 10 ms blocks where the tone at `hz`
// falls under a tenth of its median level, whatever the others do.
Spans toneDropouts(const std::vector<float>& samples, int rate, double hz, double fromSec,
                   double toSec);
// The silences of one recording (`ours`) that another recording of the
// same sound had too (`there`): about as long, and `offset` seconds later
// in its time. Both recordings' starts are known to within a cycle or so,
// but a stock recorder the machine leaves unscheduled drops cycles and its
// time falls behind; hence a quarter of a second's slack.
Spans heardThere(const Spans& ours, const Spans& there, double offset);
// The spans of `a` that overlap one of `b`.
Spans overlapping(const Spans& a, const Spans& b);
// The windows that touch none of `spans`.
std::vector<PurityWindow> outside(const std::vector<PurityWindow>& windows, const Spans& spans);

// A talking tone (tests/support/talk_pattern.h) is silent between its
// phrases by design, and a second that holds a phrase's start or end is
// no steady sound to judge. One second is measured in the middle of every
// whole phrase (hz and the syllables' lines counting as the tone); the
// turns of the other side, the pauses, and phrases the recording's start,
// end or a gap cut are left out. Each window carries its longest silent
// run, and whether its phrase is two phrases' pieces joined.
std::vector<PurityWindow> talkPurity(const std::vector<float>& samples, int rate, double hz,
                                     double fromSec, double toSec);

// Both sides of a recording, from `fromSec` to `toSec`: every second
// measured of each within purityBoundDb. Steady tones are judged every
// second, but for the seconds that hold a gap on both sides at once: the
// silence a capture keeps in the file's time where it could not run (a
// loaded machine, a device rebuilt), by design; a gap on one side alone is
// judged. Talking tones are judged as talkPurity does, but for phrases
// holding a silence longer than a syllable's dip (the other side does not
// talk then to show the gap on both, and the capture's timeline keeps such
// gaps by design), and, where the recording is known to join `joins`
// stretches of a call it kept no time between (its audio server went and
// came back), up to that many joined phrases a side that the join made
// rough; at most a third of a side's phrases may be left out. Elsewhere a
// joined phrase is judged. A
// side whose hz is 0
// is not judged; seconds touching `skip` (a gap the caller knows of) are
// not either. Empty when both are clean; otherwise what was found, for a
// failure's message.
std::string roughSides(const std::vector<float>& left, double leftHz,
                       const std::vector<float>& right, double rightHz, int rate, double fromSec,
                       double toSec, bool talking = false, const Spans& skip = {},
                       int joins = 0);

// The windows over `boundDb`.
std::vector<PurityWindow> roughWindows(const std::vector<PurityWindow>& windows,
                                       double boundDb = purityBoundDb);
// The windows as text ("12.0 s −33.8 dB, …"), for a failure's message.
std::string purityText(const std::vector<PurityWindow>& windows);

}  // namespace quorbel::test
