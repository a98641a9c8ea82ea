// The purity measure on signals made here: it passes what is clean, steady
// or talking, and fails the faults it is for, wherever they sit.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/talk_pattern.h"
#include "tests/support/tone_purity.h"

namespace quorbel::test {
namespace {

constexpr int rate = 48000;

// `seconds` of a tone of `hz` at amplitude 0.5, talking (as `side`) when
// asked.
std::vector<float> tone(double hz, double seconds, bool talking, int side = 0) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double gain = talking ? talkGainAt(side, t) : 1.0;
    out[i] = static_cast<float>(0.5 * gain * std::sin(2 * M_PI * hz * t));
  }
  return out;
}

// Drops `frames` samples every `every` and repeats as many at the next, as a
// side read out of turn does.
std::vector<float> jumping(const std::vector<float>& in, std::size_t every, std::size_t frames) {
  std::vector<float> out;
  std::size_t at = 0;
  for (int k = 0; at < in.size(); ++k) {
    const std::size_t end = std::min(in.size(), at + every);
    out.insert(out.end(), in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(end));
    at = k % 2 == 0 ? end + frames : end - frames;
  }
  out.resize(in.size());
  return out;
}

// Leaves out `seconds` from `fromSec`: the time a recording kept nothing of
// while the call's audio server was away, its two parts joined.
std::vector<float> joined(std::vector<float> samples, double fromSec, double seconds) {
  const auto from = samples.begin() + static_cast<long>(fromSec * rate);
  samples.erase(from, from + static_cast<long>(seconds * rate));
  return samples;
}

void silence(std::vector<float>& samples, double fromSec, double seconds) {
  const auto from = static_cast<std::size_t>(fromSec * rate);
  for (std::size_t i = from; i < from + static_cast<std::size_t>(seconds * rate); ++i) samples[i] = 0;
}

struct Case {
  std::string name;
  std::function<std::vector<float>()> left;
  std::function<std::vector<float>()> right;
  bool talking;
  bool clean;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TonePurityCases : public ::testing::TestWithParam<Case> {};

TEST_P(TonePurityCases, JudgesBothSides) {
  const Case& c = GetParam();
  const auto left = c.left();
  const auto right = c.right();
  const std::string rough = roughSides(left, 300, right, 440, rate, 0, 9.0, c.talking);
  if (c.clean) {
    EXPECT_EQ(rough, "");
  } else {
    EXPECT_NE(rough, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TonePurityCases,
    ::testing::Values(
        Case{"steady_tones", [] { return tone(300, 9, false); }, [] { return tone(440, 9, false); },
             false, true},
        // 11 samples out of turn six times a second, on one side.
        Case{"a_side_with_jumps", [] { return tone(300, 9, false); },
             [] { return jumping(tone(440, 9, false), 8000, 11); }, false, false},
        // One jump in the whole call still fails the second it is in.
        Case{"one_jump", [] { return tone(300, 9, false); },
             [] { return jumping(tone(440, 9, false), 300'000, 11); }, false, false},
        // The capture's own gap, silence on both sides at once: kept time.
        Case{"a_gap_on_both_sides",
             [] { auto s = tone(300, 9, false); silence(s, 4.2, 0.085); return s; },
             [] { auto s = tone(440, 9, false); silence(s, 4.2, 0.085); return s; }, false, true},
        // A hole in one side only is not the timeline's.
        Case{"a_gap_on_one_side", [] { return tone(300, 9, false); },
             [] { auto s = tone(440, 9, false); silence(s, 4.2, 0.085); return s; }, false, false},
        Case{"talking_tones", [] { return tone(300, 9, true, 1); }, [] { return tone(440, 9, true, 0); },
             true, true},
        Case{"talking_with_jumps", [] { return tone(300, 9, true, 1); },
             [] { return jumping(tone(440, 9, true, 0), 8000, 11); }, true, false},
        // A join in every phrase is no recording of the call.
        Case{"talking_joined_everywhere",
             [] {
               auto s = tone(300, 24, true, 1);
               for (double at : {7.9, 5.3, 1.9}) s = joined(s, at, 2.7712);
               return s;
             },
             [] {
               auto s = tone(440, 24, true, 0);
               for (double at : {7.9, 5.3, 1.9}) s = joined(s, at, 2.7712);
               return s;
             },
             true, false},
        // Nothing played on either side: nothing to judge is no pass.
        Case{"silence", [] { return std::vector<float>(9 * rate); },
             [] { return std::vector<float>(9 * rate); }, false, false}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

// Phrases of talk give one second each, in their middle; a phrase that a
// stall cut carries its gap; one the recording begins or ends in, or a stop
// cut short, gives none.
TEST(TalkPurity, MeasuresEachWholePhraseOnceAndFindsItsGap) {
  auto talking = tone(440, 9.5, true, 0);  // phrases from 0, 3, 6 and 9 s
  silence(talking, 3.5, 0.085);
  silence(talking, 6.6, 2.9);  // the call stopped in the middle of a phrase
  const auto windows = talkPurity(talking, rate, 440, 0, 9.5);
  ASSERT_EQ(windows.size(), 1u) << purityText(windows);
  EXPECT_NEAR(windows[0].startSec, 3.125, 0.05);
  EXPECT_GT(windows[0].silentRun, talkGapSeconds);

  const auto whole = talkPurity(tone(440, 9.5, true, 0), rate, 440, 0, 9.5);
  ASSERT_EQ(whole.size(), 2u) << purityText(whole);
  EXPECT_NEAR(whole[1].startSec, 6.125, 0.05);
  EXPECT_LE(whole[1].silentRun, talkGapSeconds);
}

// A recording that kept no time while the call's audio server was away
// joins two phrases' pieces, in the middle of a syllable of each: where the
// join is known, that phrase is left out like one with a gap and the rest
// is judged; elsewhere it is judged too.
TEST(TalkPurity, LeavesOutAPhraseTheRecordingJoined) {
  const auto left = joined(tone(300, 15, true, 1), 4.9, 2.7712);
  const auto right = joined(tone(440, 15, true, 0), 4.9, 2.7712);
  const auto windows = talkPurity(left, rate, 300, 0, 12);
  ASSERT_EQ(windows.size(), 3u) << purityText(windows);
  EXPECT_FALSE(windows[0].joined);
  EXPECT_TRUE(windows[1].joined);
  EXPECT_GT(windows[1].outsideDb, purityBoundDb) << "the join is rough where it is";
  EXPECT_FALSE(windows[2].joined);
  EXPECT_EQ(roughSides(left, 300, right, 440, rate, 0, 12, true, {}, 1), "");
  EXPECT_NE(roughSides(left, 300, right, 440, rate, 0, 12, true), "");

  // Pieces that add up to a phrase's length, joined out of step.
  const auto inStepLength = joined(tone(300, 15, true, 1), 5.1, 2.9512);
  const auto measured = talkPurity(inStepLength, rate, 300, 0, 12);
  ASSERT_GE(measured.size(), 3u) << purityText(measured);
  for (std::size_t i = 0; i < measured.size(); ++i) {
    EXPECT_EQ(measured[i].joined, i == 1) << purityText(measured);
  }
}

// What a speaker played of one program beside another's: the call's tone
// falls silent where only it did, whatever the other tone does meanwhile.
TEST(ToneDropouts, FindsOneTonesSilencesBesideAnother) {
  auto call = tone(440, 3, false);
  auto other = tone(1000, 3, false);
  silence(call, 2.05, 0.03);
  silence(other, 1.0, 0.05);
  std::vector<float> speaker(call.size());
  for (std::size_t i = 0; i < speaker.size(); ++i) speaker[i] = call[i] + other[i];
  // Measured from a time that is no whole number of blocks in seconds, so
  // that a run's blocks have start times their rounding sets apart.
  const Spans spans = toneDropouts(speaker, rate, 440, 0.2, 3);
  ASSERT_EQ(spans.size(), 1u) << spans.size() << " runs";
  EXPECT_NEAR(spans[0].first, 2.05, 0.011);
  EXPECT_NEAR(spans[0].second, 2.08, 0.011);
  // The whole sound never fell silent: the other tone went on.
  EXPECT_TRUE(dropouts(speaker, rate, 0, 3).empty());
}

// A silence of ours is excused only by one the other recording had at
// the same moment, for about as long.
TEST(HeardThere, FindsTheSilencesTheOtherRecordingHadToo) {
  struct Row {
    const char* what;
    std::pair<double, double> there;
    bool heard;
  };
  const Row rows[] = {
      {"the same, 0.44 s later there", {1.90, 1.93}, true},
      {"a block longer there", {1.90, 1.95}, true},
      {"the same moment within the slack", {2.10, 2.13}, true},
      {"half a second away", {2.40, 2.43}, false},
      {"twice as long", {1.90, 1.98}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Spans ours{{1.46, 1.49}};
    EXPECT_EQ(heardThere(ours, {row.there}, 0.44).size(), row.heard ? 1u : 0u);
  }
  EXPECT_TRUE(heardThere({{1.46, 1.49}}, {}, 0.44).empty());
}

}  // namespace
}  // namespace quorbel::test
