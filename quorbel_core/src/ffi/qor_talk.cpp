// The talk meter and the verdicts across the C interface.
#include <optional>

#include "ffi/encodings.h"
#include "ffi/panic.h"
#include "quorbel/qor.h"
#include "talk/talk_meter.h"
#include "talk/verdict.h"

struct QorTalkMeter {
  quorbel::core::TalkMeter meter;
};

using namespace quorbel::core;

extern "C" {

QorTalkMeter* qor_talk_new(void) {
  return QUORBEL_CORE_GUARDED([] { return new QorTalkMeter{}; });
}

void qor_talk_free(QorTalkMeter* meter) { delete meter; }

void qor_talk_push(QorTalkMeter* meter, float mic_level, float sys_level) {
  if (meter != nullptr) meter->meter.push(mic_level, sys_level);
}

void qor_talk_pause(QorTalkMeter* meter) {
  if (meter != nullptr) meter->meter.pause();
}

QorVerdict qor_decide_session(int32_t judge, bool mic_heard, bool sys_heard, QorTalkMeter* meter, double secs) {
  return QUORBEL_CORE_GUARDED([&] {
    std::optional<TalkSummary> talk;
    if (meter != nullptr) talk = meter->meter.summary();
    const Decision d = decideFor(codes::judgeFrom(judge), mic_heard, sys_heard, talk, secs);
    QorVerdict out{};
    out.verdict = codes::verdict(d.verdict);
    out.fell_back = d.fellBack;
    if (talk) {
      out.mic_speech_secs = talk->micSpeechSecs;
      out.sys_speech_secs = talk->sysSpeechSecs;
      out.turns = talk->turns;
      out.echo = talk->echo;
      out.frames = talk->frames;
    }
    return out;
  });
}

int32_t qor_decide(bool mic_heard, bool sys_heard, double secs) {
  return codes::verdict(plainRule(mic_heard, sys_heard, secs));
}

}  // extern "C"
