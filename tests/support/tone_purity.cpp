#include "tests/support/tone_purity.h"

#include "tests/support/talk_pattern.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <set>
#include <tuple>

namespace quorbel::test {

namespace {

// One window: Hann-weighted (its main lobe, ±2 bins of 1 Hz, fits inside
// the band, and its far leakage of a tone a little off a bin stays under
// −60 dB), the band's bins by direct DFT, all the energy by Parseval.
PurityWindow measure(const float* data, std::size_t stride, std::size_t n, int rate,
                     const std::vector<double>& lines) {
  std::vector<double> x(n);
  double plain = 0;
  double weighted = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = data[i * stride];
    const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
    x[i] = v * w;
    plain += v * v;
    weighted += x[i] * x[i];
  }
  PurityWindow out;
  out.rms = std::sqrt(plain / static_cast<double>(n));
  const double binHz = static_cast<double>(rate) / static_cast<double>(n);
  std::set<long> bins;
  for (const double hz : lines) {
    const auto first = static_cast<long>(std::ceil((hz - toneBandHz) / binHz));
    const auto last = static_cast<long>(std::floor((hz + toneBandHz) / binHz));
    for (long k = std::max(1L, first); k <= last; ++k) bins.insert(k);
  }
  double band = 0;
  for (const long k : bins) {
    // A rotating phasor, renormalised now and then so that a second of
    // steps does not drift.
    const std::complex<double> step = std::polar(1.0, -2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n));
    std::complex<double> turn = 1.0;
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      sum += x[i] * turn;
      turn *= step;
      if ((i & 1023) == 1023) turn /= std::abs(turn);
    }
    band += 2.0 * std::norm(sum);  // the bin and its negative twin
  }
  const double total = static_cast<double>(n) * weighted;
  const double outside = std::max(total - band, total * 1e-12);
  out.outsideDb = 10.0 * std::log10(outside / total);
  return out;
}

// Whether the dips between the syllables of the phrase whose 10 ms levels
// run from `from` to `to` come a syllable apart, as one phrase spoken in
// one go has them; where a recording joins two phrases' pieces, the dips on
// either side of the join are as far apart as chance puts them. A cycle of
// the graph read twice or lost moves a dip by two blocks, which passes, and
// is judged by its sound.
bool inRhythm(const std::vector<double>& levels, std::size_t from, std::size_t to, double loud) {
  constexpr std::size_t syllableBlocks = static_cast<std::size_t>(talkSyllableSeconds * 100);
  constexpr std::size_t slack = 3;
  constexpr std::size_t around = 5;
  // The phrase itself, from its first loud block to its last: the quiet
  // around it has no syllables.
  while (from < to && levels[from] < loud) ++from;
  while (to > from && levels[to - 1] < loud) --to;
  std::vector<std::size_t> dips;
  for (std::size_t b = from + around; b + around < to; ++b) {
    if (levels[b] >= loud / 4) continue;
    bool lowest = true;
    for (std::size_t k = b - around; k <= b + around && lowest; ++k) {
      lowest = k == b || (k < b ? levels[k] > levels[b] : levels[k] >= levels[b]);
    }
    if (lowest) dips.push_back(b);
  }
  for (std::size_t d = 1; d < dips.size(); ++d) {
    const std::size_t apart = dips[d] - dips[d - 1];
    if (apart + slack < syllableBlocks || apart > syllableBlocks + slack) return false;
  }
  return true;
}

}  // namespace

std::vector<PurityWindow> tonePurity(const float* data, std::size_t frames, std::size_t stride,
                                     int rate, double hz, double fromSec, double toSec,
                                     double sidebandHz) {
  std::vector<PurityWindow> out;
  if (rate <= 0 || data == nullptr) return out;
  std::vector<double> lines{hz};
  if (sidebandHz > 0) lines.insert(lines.end(), {hz - sidebandHz, hz + sidebandHz});
  const auto n = static_cast<std::size_t>(rate);
  const auto end = std::min(frames, static_cast<std::size_t>(std::max(0.0, toSec) * rate));
  for (auto at = static_cast<std::size_t>(std::max(0.0, fromSec) * rate); at + n <= end; at += n) {
    PurityWindow w = measure(data + at * stride, stride, n, rate, lines);
    if (w.rms < silentRms) continue;
    w.startSec = static_cast<double>(at) / rate;
    out.push_back(w);
  }
  return out;
}

std::vector<PurityWindow> tonePurity(const std::vector<float>& samples, int rate, double hz,
                                     double fromSec, double toSec, double sidebandHz) {
  return tonePurity(samples.data(), samples.size(), 1, rate, hz, fromSec, toSec, sidebandHz);
}

namespace {

// The level of each 10-ms block from `first` up to `to` (in frames).
std::vector<double> blockLevels(const std::vector<float>& samples, std::size_t block, std::size_t first,
                                double to) {
  const auto end = std::min(samples.size(), static_cast<std::size_t>(std::max(0.0, to)));
  std::vector<double> levels;
  for (std::size_t at = first; at + block <= end; at += block) {
    double sum = 0;
    for (std::size_t i = at; i < at + block; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    levels.push_back(std::sqrt(sum / static_cast<double>(block)));
  }
  return levels;
}

}  // namespace

// A whole phrase, less the moments its first and last syllables take to
// rise above and fall below a tenth of the loudest.
constexpr double wholePhraseSeconds = talkPhraseSeconds - 0.1;
// Longer than any phrase spoken in one go, with a block's rounding to
// spare.
constexpr double joinedPhraseSeconds = talkPhraseSeconds + 0.05;

std::vector<PurityWindow> talkPurity(const std::vector<float>& samples, int rate, double hz,
                                     double fromSec, double toSec) {
  std::vector<PurityWindow> out;
  if (rate <= 0) return out;
  const auto block = static_cast<std::size_t>(rate / 100);
  const auto first = static_cast<std::size_t>(std::max(0.0, fromSec) * rate);
  const std::vector<double> levels = blockLevels(samples, block, first, toSec * rate);
  if (levels.empty()) return out;
  const double loud = std::max(*std::max_element(levels.begin(), levels.end()) / 10, silentRms);
  // Within a phrase the dip between two syllables is short: the loudest
  // block within a syllable's reach bridges it; a pause between phrases is
  // far longer.
  const std::size_t reach = 13;  // blocks of 10 ms
  std::vector<bool> talking(levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::size_t from = i >= reach ? i - reach : 0;
    const std::size_t to = std::min(levels.size(), i + reach + 1);
    talking[i] = *std::max_element(levels.begin() + static_cast<long>(from),
                                   levels.begin() + static_cast<long>(to)) >= loud;
  }
  const double blockSec = static_cast<double>(block) / rate;
  const double firstSec = static_cast<double>(first) / rate;
  for (std::size_t i = 0; i < talking.size();) {
    if (!talking[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < talking.size() && talking[j]) ++j;
    const std::size_t i0 = i;
    // A phrase the span measured cuts (the recording began or ended in it)
    // is no whole phrase; nor is one that a gap or a stop cut short.
    const bool whole = i > 0 && j < talking.size();
    // The run reaches a syllable's reach beyond the phrase at either end.
    const double start = firstSec + static_cast<double>(i + reach) * blockSec;
    const double stop = firstSec + static_cast<double>(j - reach) * blockSec;
    i = j;
    if (!whole || stop - start < wholePhraseSeconds) continue;
    const double windowStart = (start + stop - 1.0) / 2;
    const auto at = static_cast<std::size_t>(windowStart * rate);
    if (at + static_cast<std::size_t>(rate) > samples.size()) continue;
    PurityWindow w = measure(samples.data() + at, 1, static_cast<std::size_t>(rate), rate,
                             {hz, hz - talkSyllableHz, hz + talkSyllableHz});
    w.startSec = static_cast<double>(at) / rate;
    const auto firstBlock = static_cast<std::size_t>((w.startSec - firstSec) / blockSec);
    std::size_t run = 0;
    std::size_t longest = 0;
    // Between syllables the level touches nothing only for a moment.
    const double silent = loud / 10;
    for (std::size_t b = firstBlock; b < std::min(levels.size(), firstBlock + 100); ++b) {
      run = levels[b] < silent ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    w.silentRun = static_cast<double>(longest) * blockSec;
    w.joined = stop - start > joinedPhraseSeconds || !inRhythm(levels, i0, j, loud);
    out.push_back(w);
  }
  return out;
}

namespace {

// The runs of blocks under a tenth of the median block's `levels`, the
// first block starting at frame `first`.
Spans quietRuns(const std::vector<double>& levels, std::size_t block, std::size_t first, int rate) {
  Spans out;
  if (levels.empty()) return out;
  std::vector<double> sorted = levels;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
  const double quiet = sorted[sorted.size() / 2] / 10;
  const auto at = [&](std::size_t i) { return static_cast<double>(first + i * block) / rate; };
  // Blocks next to each other are one run; comparing their times instead
  // would split a run wherever the rounding of the two differs.
  std::size_t runEnd = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] >= quiet) continue;
    if (!out.empty() && runEnd == i) {
      out.back().second = at(i + 1);
    } else {
      out.emplace_back(at(i), at(i + 1));
    }
    runEnd = i + 1;
  }
  return out;
}

}  // namespace

Spans dropouts(const std::vector<float>& samples, int rate, double fromSec, double toSec) {
  if (rate <= 0) return {};
  const auto block = static_cast<std::size_t>(rate / 100);
  const auto first = static_cast<std::size_t>(std::max(0.0, fromSec) * rate);
  return quietRuns(blockLevels(samples, block, first, toSec * rate), block, first, rate);
}

Spans toneDropouts(const std::vector<float>& samples, int rate, double hz, double fromSec,
                   double toSec) {
  if (rate <= 0) return {};
  const auto block = static_cast<std::size_t>(rate / 100);
  const auto first = static_cast<std::size_t>(std::max(0.0, fromSec) * rate);
  const auto end = std::min(samples.size(), static_cast<std::size_t>(std::max(0.0, toSec * rate)));
  // Hann-weighted, so that another tone a few hundred hertz away leaks
  // into a block's measure far below the tenth that counts as silence.
  std::vector<double> levels;
  for (std::size_t at = first; at + block <= end; at += block) {
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < block; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(block));
      sum += w * static_cast<double>(samples[at + i]) *
             std::polar(1.0, -2.0 * M_PI * hz * static_cast<double>(at + i) / rate);
    }
    levels.push_back(std::abs(sum));
  }
  return quietRuns(levels, block, first, rate);
}

Spans heardThere(const Spans& ours, const Spans& there, double offset) {
  constexpr double slack = 0.25;
  // A silence that does not begin on a 10 ms block's edge reads a block
  // longer or shorter in one recording than in the other.
  constexpr double lengthSlack = 0.025;
  Spans out;
  for (const auto& span : ours) {
    const bool heard = std::any_of(there.begin(), there.end(), [&](const auto& other) {
      return std::abs(other.first - offset - span.first) <= slack &&
             std::abs((other.second - other.first) - (span.second - span.first)) <= lengthSlack;
    });
    if (heard) out.push_back(span);
  }
  return out;
}

Spans overlapping(const Spans& a, const Spans& b) {
  Spans out;
  for (const auto& span : a) {
    if (std::any_of(b.begin(), b.end(), [&](const auto& other) {
          return span.first < other.second && other.first < span.second;
        })) {
      out.push_back(span);
    }
  }
  return out;
}

std::vector<PurityWindow> outside(const std::vector<PurityWindow>& windows, const Spans& spans) {
  std::vector<PurityWindow> out;
  const double length = 1.0;
  std::copy_if(windows.begin(), windows.end(), std::back_inserter(out), [&](const PurityWindow& w) {
    return std::none_of(spans.begin(), spans.end(), [&](const auto& span) {
      return span.first < w.startSec + length && w.startSec < span.second;
    });
  });
  return out;
}

std::string roughSides(const std::vector<float>& left, double leftHz,
                       const std::vector<float>& right, double rightHz, int rate, double fromSec,
                       double toSec, bool talking, const Spans& skip, int joins) {
  Spans gaps = talking ? Spans{}
                       : overlapping(dropouts(left, rate, fromSec, toSec),
                                     dropouts(right, rate, fromSec, toSec));
  gaps.insert(gaps.end(), skip.begin(), skip.end());
  std::string out;
  for (const auto& [samples, hz, name] : {std::tuple{&left, leftHz, "left"},
                                          std::tuple{&right, rightHz, "right"}}) {
    if (hz <= 0) continue;
    auto windows = outside(talking ? talkPurity(*samples, rate, hz, fromSec, toSec)
                                   : tonePurity(*samples, rate, hz, fromSec, toSec),
                           gaps);
    const std::size_t phrases = windows.size();
    if (talking) {
      std::erase_if(windows, [](const PurityWindow& w) { return w.silentRun > talkGapSeconds; });
      // A join is rough where it is; a phrase that only lost its step
      // somewhere quiet is judged by its sound like any other.
      const auto roughJoin = [](const PurityWindow& w) {
        return w.joined && w.outsideDb > purityBoundDb;
      };
      if (std::count_if(windows.begin(), windows.end(), roughJoin) <= joins) {
        std::erase_if(windows, roughJoin);
      }
    }
    char head[96];
    std::snprintf(head, sizeof head, "%s%s, %g Hz: ", out.empty() ? "" : "; ", name, hz);
    if (windows.empty()) {
      // Which of "too short" or "a hole in both sides" left nothing.
      char range[64];
      std::snprintf(range, sizeof range, "no second to judge in %.2f-%.2f s", fromSec, toSec);
      out += std::string(head) + range;
      for (const auto& [from, to] : gaps) {
        std::snprintf(range, sizeof range, ", quiet on both sides %.2f-%.2f s", from, to);
        out += range;
      }
    } else if (3 * (phrases - windows.size()) > phrases) {
      out += std::string(head) + std::to_string(phrases - windows.size()) + " of " +
             std::to_string(phrases) + " phrases with a gap or joined";
    } else if (!roughWindows(windows).empty()) {
      out += std::string(head) + purityText(windows);
    }
  }
  return out;
}

std::vector<PurityWindow> roughWindows(const std::vector<PurityWindow>& windows, double boundDb) {
  std::vector<PurityWindow> out;
  std::copy_if(windows.begin(), windows.end(), std::back_inserter(out),
               [&](const PurityWindow& w) { return w.outsideDb > boundDb; });
  return out;
}

std::string purityText(const std::vector<PurityWindow>& windows) {
  std::string out;
  char line[64];
  for (const auto& w : windows) {
    std::snprintf(line, sizeof line, "%s%.1f s %.1f dB", out.empty() ? "" : ", ", w.startSec,
                  w.outsideDb);
    out += line;
    if (w.joined) out += " (joined)";
    if (w.silentRun <= talkGapSeconds) continue;
    std::snprintf(line, sizeof line, " (a gap of %.0f ms)", w.silentRun * 1000);
    out += line;
  }
  return out.empty() ? "(no window)" : out;
}

}  // namespace quorbel::test
