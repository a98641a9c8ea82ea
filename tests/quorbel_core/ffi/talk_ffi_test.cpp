#include <gtest/gtest.h>

#include <vector>

#include "quorbel/qor.h"

namespace {

TEST(QorDecide, PlainRuleCodes) {
  struct Case {
    bool mic;
    bool sys;
    double secs;
    int32_t verdict;
  };
  const std::vector<Case> cases = {
      {true, true, 15.0, QOR_VERDICT_KEEP},      {true, true, 14.0, QOR_VERDICT_TOO_SHORT},
      {false, false, 60.0, QOR_VERDICT_SILENT},  {true, false, 89.0, QOR_VERDICT_TOO_SHORT},
      {false, true, 90.0, QOR_VERDICT_KEEP},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qor_decide(c.mic, c.sys, c.secs), c.verdict) << c.mic << c.sys << c.secs;
  }
}

TEST(QorDecideSession, JudgeCodesAndMeter) {
  struct Case {
    const char* name;
    int32_t judge;
    bool withMeter;
    double secs;
    int32_t verdict;
    bool fellBack;
  };
  // A meter that heard 30 s of silence: the talk rule finds no conversation.
  const std::vector<Case> cases = {
      {"talk with a full meter", QOR_JUDGE_TALK, true, 30.0, QOR_VERDICT_NOT_CALL, false},
      {"talk without a meter", QOR_JUDGE_TALK, false, 30.0, QOR_VERDICT_KEEP, true},
      {"talk, meter covers too little", QOR_JUDGE_TALK, true, 61.0, QOR_VERDICT_KEEP, true},
      {"not a call", QOR_JUDGE_NOT_CALL, true, 30.0, QOR_VERDICT_NOT_CALL, false},
      {"plain", QOR_JUDGE_PLAIN, true, 30.0, QOR_VERDICT_KEEP, false},
      {"judge 5 is the plain rule", 5, true, 30.0, QOR_VERDICT_KEEP, false},
      {"judge -1 is the plain rule", -1, false, 30.0, QOR_VERDICT_KEEP, false},
  };
  for (const Case& c : cases) {
    QorTalkMeter* meter = c.withMeter ? qor_talk_new() : nullptr;
    for (int i = 0; i < 600; ++i) qor_talk_push(meter, 0.001f, 0.001f);
    const QorVerdict v = qor_decide_session(c.judge, true, true, meter, c.secs);
    EXPECT_EQ(v.verdict, c.verdict) << c.name;
    EXPECT_EQ(v.fell_back, c.fellBack) << c.name;
    EXPECT_EQ(v.frames, c.withMeter ? 600u : 0u) << c.name;
    qor_talk_free(meter);
  }
}

TEST(QorDecideSession, CarriesTheMetersFigures) {
  QorTalkMeter* meter = qor_talk_new();
  for (int i = 0; i < 20; ++i) qor_talk_push(meter, 0.001f, 0.001f);
  // Forty windows of syllables on the own track.
  for (int i = 0; i < 40; ++i) qor_talk_push(meter, i % 4 == 3 ? 0.002f : 0.1f, 0.001f);
  qor_talk_pause(meter);
  qor_talk_push(nullptr, 1.0f, 1.0f);
  qor_talk_pause(nullptr);
  const QorVerdict v = qor_decide_session(QOR_JUDGE_TALK, true, false, meter, 3.0);
  EXPECT_EQ(v.verdict, QOR_VERDICT_TOO_SHORT);
  EXPECT_NEAR(v.mic_speech_secs, 39 * 0.05, 1e-9);
  EXPECT_EQ(v.sys_speech_secs, 0.0);
  EXPECT_EQ(v.turns, 0u);
  EXPECT_FALSE(v.echo);
  EXPECT_EQ(v.frames, 60u);
  qor_talk_free(meter);
  qor_talk_free(nullptr);
}

}  // namespace
