#pragma once

#include <cstdint>
#include <optional>

#include "talk/talk_meter.h"

namespace quorbel::core {

// Internal order; the C interface has its own fixed codes.
enum class Verdict : std::uint8_t { TooShort = 0, Silent = 1, NotCall = 2, Keep = 3 };

// Which rule judges a finished session.
enum class Judge : std::uint8_t { Plain = 0, Talk = 1, NotCall = 2 };

struct Decision {
  Verdict verdict = Verdict::TooShort;
  // The talk rule lacked frames and the plain rule decided a session long
  // enough to have been judged by talk.
  bool fellBack = false;
};

// Length and which tracks were heard, nothing else.
Verdict plainRule(bool micHeard, bool sysHeard, double secs) noexcept;

Decision decideFor(Judge judge, bool micHeard, bool sysHeard, const std::optional<TalkSummary>& talk,
                   double secs) noexcept;

}  // namespace quorbel::core
