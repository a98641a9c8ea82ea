#include <gtest/gtest.h>

#include <vector>

#include "capture_core/capture_watches.h"
#include "capture_core/level_frames.h"

namespace quorbel::capture {
namespace {

TEST(DeadCaptureWatch, GivesItsVerdictOncePerStandstill) {
  DeadCaptureWatch watch(100.0);
  EXPECT_FALSE(watch.observe(0, 114.9));
  EXPECT_TRUE(watch.observe(0, 115.0));
  EXPECT_FALSE(watch.observe(0, 130.0)) << "once per standstill";
  EXPECT_FALSE(watch.observe(480, 131.0)) << "moving rearms it";
  EXPECT_FALSE(watch.observe(480, 145.9));
  EXPECT_TRUE(watch.observe(480, 146.0));
  EXPECT_TRUE(captureIsEmpty(0));
  EXPECT_FALSE(captureIsEmpty(1));
}

TEST(LevelFrames, EmitsTheRmsOfEveryFiftyMilliseconds) {
  struct Case {
    const char* what;
    int rate;
    std::size_t samples;
    int emits;
    int leftover;
  };
  const Case cases[] = {
      {"48 kHz: one window of 2400 pairs", 48000, 4800, 1, 0},
      {"48 kHz: an odd last sample is ignored", 48000, 4801, 1, 0},
      {"48 kHz: less than a window", 48000, 4798, 0, 2399},
      {"rate 10: a window of one pair", 10, 6, 3, 0},
      {"one sample: nothing", 48000, 1, 0, 0},
  };
  for (const auto& c : cases) {
    LevelFrames levels;
    std::vector<float> samples(c.samples);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 == 0 ? 0.5f : -0.25f;
    std::vector<std::pair<float, float>> emitted;
    levels.feed(samples, c.rate, [&](float a, float b) { emitted.emplace_back(a, b); });
    EXPECT_EQ(static_cast<int>(emitted.size()), c.emits) << c.what;
    EXPECT_EQ(levels.count, c.leftover) << c.what;
    for (const auto& [a, b] : emitted) {
      EXPECT_FLOAT_EQ(a, 0.5f) << c.what;
      EXPECT_FLOAT_EQ(b, 0.25f) << c.what;
    }
  }
}

TEST(LevelFrames, AWindowCarriesOverBetweenFeeds) {
  LevelFrames levels;
  int emits = 0;
  std::vector<float> half(2400, 0.1f);  // 1200 pairs
  levels.feed(half, 48000, [&](float, float) { ++emits; });
  EXPECT_EQ(emits, 0);
  levels.feed(half, 48000, [&](float a, float) {
    ++emits;
    EXPECT_FLOAT_EQ(a, 0.1f);
  });
  EXPECT_EQ(emits, 1);
}

TEST(OwnVoiceWatch, KeepsTheLongestSilentRun) {
  OwnVoiceWatch watch;
  for (float peak : {0.005f, 0.01f, 0.2f, 0.0f, 0.0f, 0.0f, 0.3f}) watch.observe(peak, 30);
  EXPECT_DOUBLE_EQ(watch.longestSilenceSec, 90);
  EXPECT_DOUBLE_EQ(watch.currentRun, 0);
}

TEST(OwnVoiceWatch, LostWhenLongAndLarge) {
  const std::tuple<double, double, bool> cases[] = {
      {180, 545, true}, {180, 546, false}, {179, 300, false}, {180, 0, false}, {400, 400, true},
  };
  for (const auto& [longest, total, lost] : cases) {
    EXPECT_EQ(ownVoiceLost(longest, total), lost) << longest << "/" << total;
  }
}

TEST(PhoneMicWatch, ReportsOnlyNamesNotSeenLastTime) {
  PhoneMicWatch watch;
  EXPECT_EQ(watch.observe({"a"}), std::vector<std::string>{"a"});
  EXPECT_EQ(watch.observe({"a", "b"}), std::vector<std::string>{"b"});
  EXPECT_TRUE(watch.observe({"a", "b"}).empty());
  EXPECT_TRUE(watch.observe({}).empty());
  EXPECT_EQ(watch.observe({"a", "c", "c"}), (std::vector<std::string>{"a", "c", "c"}));
}

}  // namespace
}  // namespace quorbel::capture
