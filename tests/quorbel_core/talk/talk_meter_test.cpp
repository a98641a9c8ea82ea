#include "talk/talk_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quorbel::core {
namespace {

constexpr float kQuiet = 0.001f;

// Deterministic levels, so a failure replays the same way.
class Levels {
 public:
  explicit Levels(std::uint32_t seed) : state_(seed) {}

  float between(float lo, float hi) {
    state_ = state_ * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(state_ >> 8) / static_cast<float>(1u << 24);
  }

 private:
  std::uint32_t state_;
};

// Two tracks of 50 ms levels built segment by segment.
struct Tracks {
  std::vector<float> a;
  std::vector<float> b;

  Tracks& quiet(std::size_t n) { return add(n, [](std::size_t) { return kQuiet; }, [](std::size_t) { return kQuiet; }); }

  // Speech on one track: loud windows with a syllable gap every fourth one.
  Tracks& speechA(std::size_t n, std::uint32_t seed = 1) { return speech(n, seed, a, b); }
  Tracks& speechB(std::size_t n, std::uint32_t seed = 2) { return speech(n, seed, b, a); }

  template <class FA, class FB>
  Tracks& add(std::size_t n, FA fa, FB fb) {
    for (std::size_t i = 0; i < n; ++i) {
      a.push_back(fa(i));
      b.push_back(fb(i));
    }
    return *this;
  }

  TalkSummary run(TalkMeter& meter) const {
    for (std::size_t i = 0; i < a.size(); ++i) meter.push(a[i], b[i]);
    return meter.summary();
  }

  TalkSummary run() const {
    TalkMeter meter;
    return run(meter);
  }

 private:
  Tracks& speech(std::size_t n, std::uint32_t seed, std::vector<float>& on, std::vector<float>& off) {
    Levels levels(seed);
    for (std::size_t i = 0; i < n; ++i) {
      on.push_back(i % 4 == 3 ? 0.002f : levels.between(0.08f, 0.2f));
      off.push_back(kQuiet);
    }
    return *this;
  }
};

TEST(TalkMeter, SteadyToneNeverFormsARun) {
  Tracks t;
  t.quiet(20).add(4000, [](std::size_t) { return 0.3f; }, [](std::size_t) { return kQuiet; });
  const TalkSummary s = t.run();
  EXPECT_EQ(s.micSpeechSecs, 0.0);
  EXPECT_EQ(s.frames, 4020u);
}

TEST(TalkMeter, SyllableModulatedSpeechFormsARun) {
  Tracks t;
  t.quiet(20).speechA(80).quiet(20);
  const TalkSummary s = t.run();
  // The run ends with its last loud window: 80 windows less the trailing gap.
  EXPECT_NEAR(s.micSpeechSecs, 79 * 0.05, 1e-9);
  EXPECT_EQ(s.sysSpeechSecs, 0.0);
  EXPECT_EQ(s.turns, 0u);
}

TEST(TalkMeter, RunsShorterThanSixWindowsOrWithoutSyllablesAreForgotten) {
  struct Case {
    const char* name;
    std::vector<float> burst;
    double speechSecs;
  };
  const float L = 0.1f;
  const float q = kQuiet;
  const std::vector<Case> cases = {
      {"five windows", {L, q, L, q, L}, 0.0},
      {"six windows", {L, q, L, q, L, L}, 0.3},
      {"six windows, no gap", {L, L, L, L, L, L}, 0.0},
  };
  for (const Case& c : cases) {
    Tracks t;
    t.quiet(20);
    for (float level : c.burst) t.add(1, [level](std::size_t) { return level; }, [](std::size_t) { return kQuiet; });
    t.quiet(20);
    EXPECT_NEAR(t.run().micSpeechSecs, c.speechSecs, 1e-9) << c.name;
  }
}

TEST(TalkMeter, TurnsNeedTheOtherSideWithinTwoSecondsAndNoPause) {
  struct Case {
    const char* name;
    std::size_t gapWindows;
    bool pauseInGap;
    std::uint32_t turns;
  };
  const std::vector<Case> cases = {
      {"answer after 1.0 s", 20, false, 1},
      {"answer at once", 0, false, 1},
      {"answer after 2.5 s", 50, false, 0},
      {"pause between", 20, true, 0},
  };
  for (const Case& c : cases) {
    TalkMeter meter;
    Tracks first;
    // A speaks 39 windows plus a trailing gap window; its run ends at 20 + 39.
    first.quiet(20).speechA(40);
    for (std::size_t i = 0; i < first.a.size(); ++i) meter.push(first.a[i], first.b[i]);
    // The gap is measured from the end of A's run, which is one window
    // before the trailing syllable gap.
    Tracks gap;
    gap.quiet(c.gapWindows > 0 ? c.gapWindows - 1 : 0);
    for (std::size_t i = 0; i < gap.a.size(); ++i) {
      meter.push(gap.a[i], gap.b[i]);
      if (c.pauseInGap && i == gap.a.size() / 2) meter.pause();
    }
    Tracks answer;
    answer.speechB(40).quiet(20);
    EXPECT_EQ(answer.run(meter).turns, c.turns) << c.name;
  }
}

TEST(TalkMeter, BackAndForthCountsEveryTurn) {
  Tracks t;
  t.quiet(20);
  for (std::uint32_t i = 0; i < 3; ++i) t.speechA(40, 10 + i).quiet(10).speechB(40, 20 + i).quiet(10);
  const TalkSummary s = t.run();
  EXPECT_EQ(s.turns, 5u);
  EXPECT_GT(s.micSpeechSecs, 5.0);
  EXPECT_GT(s.sysSpeechSecs, 5.0);
}

// The other side speaks with random syllable levels; the own microphone
// either echoes it some windows later or, with a negative lag, is loud on
// every other window of its own.
Tracks otherSideWithMic(std::size_t windows, int echoLag, std::size_t nanAt = SIZE_MAX) {
  Tracks t;
  t.quiet(20);
  Levels other(7);
  std::vector<float> b;
  for (std::size_t i = 0; i < windows; ++i) b.push_back(i % 4 == 3 ? 0.002f : other.between(0.05f, 0.4f));
  for (std::size_t i = 0; i < windows; ++i) {
    float a = 0.0f;
    if (echoLag >= 0) {
      a = i >= static_cast<std::size_t>(echoLag) ? 0.5f * b[i - static_cast<std::size_t>(echoLag)] : kQuiet;
    } else {
      a = i % 2 == 0 ? 0.3f : kQuiet;
    }
    const float bi = i == nanAt ? std::numeric_limits<float>::quiet_NaN() : b[i];
    t.add(1, [a](std::size_t) { return a; }, [bi](std::size_t) { return bi; });
  }
  t.quiet(20);
  return t;
}

TEST(TalkMeter, DelayedCopyOnTheMicrophoneIsEcho) {
  for (int lag : {0, 3, 6}) {
    const TalkSummary s = otherSideWithMic(400, lag).run();
    EXPECT_TRUE(s.echo) << "lag " << lag;
  }
}

TEST(TalkMeter, EchoCountsTheOtherSideInFullWithoutEchoOnlyItsSoloShare) {
  const TalkSummary echoed = otherSideWithMic(400, 3).run();
  const TalkSummary talkedOver = otherSideWithMic(400, -1).run();
  ASSERT_TRUE(echoed.echo);
  ASSERT_FALSE(talkedOver.echo);
  // One run of 399 windows; 300 of them loud, 100 of those while the own
  // track was quiet.
  EXPECT_NEAR(echoed.sysSpeechSecs, 399 * 0.05, 1e-9);
  EXPECT_NEAR(talkedOver.sysSpeechSecs, 399.0 * 100 / 300 * 0.05, 1e-9);
}

TEST(TalkMeter, TooFewOverlappingWindowsAreNoEcho) {
  EXPECT_FALSE(otherSideWithMic(60, 3).run().echo);
}

TEST(TalkMeter, OneNonFiniteLevelDoesNotDisableEcho) {
  // Three windows after the NaN both tracks are loud, so the echo's own lag
  // sees the bad level.
  EXPECT_TRUE(otherSideWithMic(400, 3, /*nanAt=*/41).run().echo);
}

TEST(TalkMeter, NonFiniteAndNegativeLevelsAreSilence) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {nan, inf, -inf, -0.5f}) {
    Tracks t;
    t.quiet(20).add(400, [bad](std::size_t) { return bad; }, [bad](std::size_t) { return bad; });
    const TalkSummary s = t.run();
    EXPECT_EQ(s.micSpeechSecs, 0.0) << bad;
    EXPECT_EQ(s.sysSpeechSecs, 0.0) << bad;
    EXPECT_FALSE(s.echo) << bad;
    EXPECT_EQ(s.frames, 420u);

    // Speech after the bad stretch is still heard.
    TalkMeter meter;
    t.run(meter);
    Tracks after;
    after.quiet(20).speechA(80).quiet(20);
    EXPECT_GT(after.run(meter).micSpeechSecs, 3.0) << bad;
  }
}

TEST(TalkMeter, SummaryTwiceGivesTheSameFigures) {
  TalkMeter meter;
  Tracks t;
  t.quiet(20).speechA(60).quiet(5).speechB(60);  // B's run still open
  const TalkSummary first = t.run(meter);
  const TalkSummary second = meter.summary();
  EXPECT_GT(first.sysSpeechSecs, 0.0);
  EXPECT_EQ(first.micSpeechSecs, second.micSpeechSecs);
  EXPECT_EQ(first.sysSpeechSecs, second.sysSpeechSecs);
  EXPECT_EQ(first.turns, second.turns);
  EXPECT_EQ(first.frames, second.frames);
}

// Interleaved samples whose RMS per window is known exactly: every sample of
// a window has the window's level, so RMS = level.
std::vector<float> interleave(const Tracks& t, std::uint32_t perWindow) {
  std::vector<float> out;
  for (std::size_t w = 0; w < t.a.size(); ++w) {
    for (std::uint32_t i = 0; i < perWindow; ++i) {
      out.push_back(t.a[w]);
      out.push_back(t.b[w]);
    }
  }
  return out;
}

TEST(TalkMeter, InterleavedSamplesInAnySplitMatchPerWindowLevels) {
  Tracks t;
  t.quiet(20).speechA(60).quiet(10).speechB(60).quiet(20);
  const std::uint32_t rate = 1000;  // 50 sample pairs per window
  const std::vector<float> samples = interleave(t, rate / 20);

  TalkMeter direct;
  for (std::size_t w = 0; w < t.a.size(); ++w) {
    const double a = t.a[w];
    const double b = t.b[w];
    // The same arithmetic as the meter's own RMS of 50 equal samples.
    double sa = 0.0;
    double sb = 0.0;
    for (int i = 0; i < 50; ++i) {
      sa += a * a;
      sb += b * b;
    }
    direct.push(static_cast<float>(std::sqrt(sa / 50.0)), static_cast<float>(std::sqrt(sb / 50.0)));
  }
  const TalkSummary expected = direct.summary();
  ASSERT_GT(expected.turns, 0u);

  for (std::size_t chunkPairs : {1u, 7u, 49u, 50u, 51u, 333u}) {
    TalkMeter meter;
    for (std::size_t at = 0; at < samples.size(); at += 2 * chunkPairs) {
      const std::size_t n = std::min(2 * chunkPairs, samples.size() - at);
      meter.pushInterleaved(std::span<const float>(samples).subspan(at, n), rate);
    }
    const TalkSummary s = meter.summary();
    EXPECT_EQ(s.frames, expected.frames) << chunkPairs;
    EXPECT_EQ(s.micSpeechSecs, expected.micSpeechSecs) << chunkPairs;
    EXPECT_EQ(s.sysSpeechSecs, expected.sysSpeechSecs) << chunkPairs;
    EXPECT_EQ(s.turns, expected.turns) << chunkPairs;
  }
}

TEST(TalkMeter, InterleavedOddTrailingSampleIsIgnored) {
  TalkMeter meter;
  // One pair per window at rates below 20 Hz; the lone 9.0 is dropped.
  const std::vector<float> odd = {0.1f, 0.2f, 0.1f, 0.2f, 9.0f};
  meter.pushInterleaved(odd, 10);
  EXPECT_EQ(meter.summary().frames, 2u);

  TalkMeter partial;
  const std::vector<float> firstHalf(2 * 30, 0.1f);
  partial.pushInterleaved(firstHalf, 1200);  // 60 pairs per window: not yet full
  EXPECT_EQ(partial.summary().frames, 0u);
  partial.pushInterleaved(firstHalf, 1200);
  EXPECT_EQ(partial.summary().frames, 1u);
}

TEST(TalkMeter, PauseKeepsSpeechButEndsTheTurnChain) {
  TalkMeter meter;
  Tracks a;
  a.quiet(20).speechA(60);
  for (std::size_t i = 0; i < a.a.size(); ++i) meter.push(a.a[i], a.b[i]);
  meter.pause();  // A's run closes here, still accepted
  Tracks b;
  b.speechB(60).quiet(20);
  const TalkSummary s = b.run(meter);
  EXPECT_GT(s.micSpeechSecs, 2.5);
  EXPECT_GT(s.sysSpeechSecs, 2.5);
  EXPECT_EQ(s.turns, 0u);
}

}  // namespace
}  // namespace quorbel::core
