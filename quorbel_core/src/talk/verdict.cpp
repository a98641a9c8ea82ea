#include "talk/verdict.h"

namespace quorbel::core {

namespace {

constexpr double kMinCallSecs = 15.0;
constexpr double kOneSidedKeepSecs = 90.0;
constexpr double kLongCallSecs = 600.0;
constexpr double kMonologueSecs = 20.0;
constexpr double kOtherSideSecs = 15.0;
constexpr double kOtherSideWithTurnsSecs = 5.0;
constexpr std::uint32_t kEnoughTurns = 3;

Verdict talkRule(bool micHeard, bool sysHeard, const TalkSummary& talk, double secs) noexcept {
  if (secs < kMinCallSecs) return Verdict::TooShort;
  if (!micHeard && !sysHeard) return Verdict::Silent;
  if (secs >= kLongCallSecs) return Verdict::Keep;
  // Someone talking on their own for a while with nobody answering is a
  // dictation or a voice note, not a call.
  if (talk.turns == 0 && talk.micSpeechSecs >= kMonologueSecs) return Verdict::NotCall;
  if (talk.sysSpeechSecs >= kOtherSideSecs) return Verdict::Keep;
  if (talk.sysSpeechSecs >= kOtherSideWithTurnsSecs && talk.turns >= kEnoughTurns) return Verdict::Keep;
  return Verdict::NotCall;
}

}  // namespace

Verdict plainRule(bool micHeard, bool sysHeard, double secs) noexcept {
  if (secs < kMinCallSecs) return Verdict::TooShort;
  if (micHeard && sysHeard) return Verdict::Keep;
  if (micHeard || sysHeard) return secs >= kOneSidedKeepSecs ? Verdict::Keep : Verdict::TooShort;
  return Verdict::Silent;
}

Decision decideFor(Judge judge, bool micHeard, bool sysHeard, const std::optional<TalkSummary>& talk,
                   double secs) noexcept {
  switch (judge) {
    case Judge::NotCall:
      return {Verdict::NotCall, false};
    case Judge::Talk:
      // A meter that missed more than half of the call cannot speak for it.
      if (talk && 2.0 * static_cast<double>(talk->frames) >= secs / TalkMeter::kWindowSecs) {
        return {talkRule(micHeard, sysHeard, *talk, secs), false};
      }
      return {plainRule(micHeard, sysHeard, secs), secs >= kMinCallSecs};
    case Judge::Plain:
      break;
  }
  return {plainRule(micHeard, sysHeard, secs), false};
}

}  // namespace quorbel::core
