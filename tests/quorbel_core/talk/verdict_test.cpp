#include "talk/verdict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace quorbel::core {
namespace {

std::optional<TalkSummary> talk(double mic, double sys, std::uint32_t turns, std::uint64_t frames) {
  TalkSummary s;
  s.micSpeechSecs = mic;
  s.sysSpeechSecs = sys;
  s.turns = turns;
  s.frames = frames;
  return s;
}

// Frames covering a whole call of the given length.
std::uint64_t full(double secs) { return static_cast<std::uint64_t>(std::llround(secs * 20.0)); }

TEST(Verdict, JudgeHeardSecondsAndSummary) {
  struct Case {
    const char* name;
    Judge judge;
    bool mic;
    bool sys;
    double secs;
    std::optional<TalkSummary> summary;
    Verdict verdict;
    bool fellBack;
  };
  const std::nullopt_t none = std::nullopt;
  const std::vector<Case> cases = {
      // The plain rule.
      {"plain, under 15 s", Judge::Plain, true, true, 14.99, none, Verdict::TooShort, false},
      {"plain, both heard at 15 s", Judge::Plain, true, true, 15.0, none, Verdict::Keep, false},
      {"plain, one side under 90 s", Judge::Plain, true, false, 89.9, none, Verdict::TooShort, false},
      {"plain, other side only at 90 s", Judge::Plain, false, true, 90.0, none, Verdict::Keep, false},
      {"plain, nothing heard", Judge::Plain, false, false, 300.0, none, Verdict::Silent, false},
      {"plain ignores the summary", Judge::Plain, true, true, 60.0, talk(40, 0, 0, full(60)), Verdict::Keep,
       false},
      // Not a call, whatever was heard.
      {"not a call, long and heard", Judge::NotCall, true, true, 3600.0, talk(100, 100, 50, full(3600)),
       Verdict::NotCall, false},
      {"not a call, short", Judge::NotCall, false, false, 1.0, none, Verdict::NotCall, false},
      // The talk rule, in its order.
      {"talk, under 15 s", Judge::Talk, true, true, 14.0, talk(5, 5, 3, full(14)), Verdict::TooShort, false},
      {"talk, nothing heard", Judge::Talk, false, false, 700.0, talk(0, 0, 0, full(700)), Verdict::Silent, false},
      {"talk, ten minutes without turns", Judge::Talk, true, false, 600.0, talk(400, 0, 0, full(600)),
       Verdict::Keep, false},
      {"talk, monologue", Judge::Talk, true, true, 120.0, talk(20, 30, 0, full(120)), Verdict::NotCall, false},
      {"talk, other side speaks 15 s", Judge::Talk, true, true, 120.0, talk(19.9, 15, 0, full(120)),
       Verdict::Keep, false},
      {"talk, 5 s and three turns", Judge::Talk, true, true, 120.0, talk(30, 5, 3, full(120)), Verdict::Keep,
       false},
      {"talk, 5 s and two turns", Judge::Talk, true, true, 120.0, talk(30, 5, 2, full(120)), Verdict::NotCall,
       false},
      {"talk, 4.9 s and many turns", Judge::Talk, true, true, 120.0, talk(30, 4.9, 9, full(120)),
       Verdict::NotCall, false},
      {"talk, frames cover exactly half", Judge::Talk, true, true, 120.0, talk(30, 5, 3, 1200),
       Verdict::Keep, false},
      // Fallbacks to the plain rule.
      {"talk, no meter, 20 s", Judge::Talk, true, true, 20.0, none, Verdict::Keep, true},
      {"talk, no meter, 10 s", Judge::Talk, true, true, 10.0, none, Verdict::TooShort, false},
      {"talk, no meter, silent", Judge::Talk, false, false, 40.0, none, Verdict::Silent, true},
      {"talk, too few frames", Judge::Talk, true, true, 120.0, talk(40, 0, 0, 1199), Verdict::Keep, true},
      {"talk, too few frames, short", Judge::Talk, true, false, 14.0, talk(0, 0, 0, 1), Verdict::TooShort,
       false},
  };
  for (const Case& c : cases) {
    const Decision d = decideFor(c.judge, c.mic, c.sys, c.summary, c.secs);
    EXPECT_EQ(d.verdict, c.verdict) << c.name;
    EXPECT_EQ(d.fellBack, c.fellBack) << c.name;
  }
}

}  // namespace
}  // namespace quorbel::core
