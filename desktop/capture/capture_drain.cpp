// The engine's drain queue: moving the ring into the meters and the writer,
// measuring the input rate and the periodic levels log.
#include <algorithm>
#include <limits>

#include "desktop/capture/audio_device_queries.h"
#include "desktop/capture/capture_engine.h"

namespace quorbel {

namespace p = platform;

void CaptureEngine::drain() {
  const auto [framesBefore, lastHost] = ring_->with(
      [](const RingState& s) { return std::pair{s.framesAtLastHost, s.lastHostSeconds}; });
  updateInputRate(framesBefore, lastHost);
  if (inputRate_ < 1) return;  // the samples wait in the ring for a rate
  if (!ring_->take(pending_)) return;
  if (!firstFrameAt_ && lastHost > 0) {
    // The frames accepted before the last cycle's first one were heard just
    // before it, one after another, from the file's first frame on.
    firstFrameAt_ = wallSecondsAt(lastHost - static_cast<double>(framesBefore) / inputRate_);
  }
  QorTalkMeter* meter = talk_->ptr;
  levels_.feed(pending_, inputRate_, [meter](float mic, float sys) {
    qor_talk_push(meter, mic, sys);
  });
  if (writer_) writer_->append(pending_, inputRate_);
}

void CaptureEngine::updateInputRate(std::int64_t framesIn, double at) {
  const std::int64_t delta = framesIn - lastFramesIn_;
  lastFramesIn_ = framesIn;
  const auto measured = probe_.observe(static_cast<int>(delta), at);
  if (measured) {
    if (inputRate_ == 0) {
      inputRate_ = *measured;
      const int declared = graph_.declared();
      if (capture::rateLooksWrong(declared, *measured)) {
        env_.reports.warn("частота записи не та, что назвало устройство", "capture.rate_mismatch",
                          {{"назвало", declared}, {"измерено", *measured}});
      }
    } else if (inputRate_ != *measured) {
      crumb("частота записи сменилась на ходу", {{"было", inputRate_}, {"стало", *measured}});
      inputRate_ = *measured;
    }
    return;
  }
  if (inputRate_ == 0 && hostNow() > measureDeadline_) {
    inputRate_ = graph_.declared();
    env_.reports.warn("частоту записи измерить не удалось, берём ответ устройства",
                      "capture.rate_unmeasured", {{"назвало", inputRate_}});
  }
}

void CaptureEngine::logLevels(p::AudioObjectID outID, p::AudioObjectID micID) {
  const double now = env_.clock->uptime();
  const double elapsed =
      levelLogAt_ ? now - *levelLogAt_ : std::numeric_limits<double>::infinity();
  if (elapsed < levelLogInterval) return;
  const bool first = !levelLogAt_;
  levelLogAt_ = now;
  const RingState s = ring_->with([](RingState& state) {
    RingState copy = state;
    state.micRecent = 0;
    return copy;
  });
  const bool pausedOrMuted = s.paused || s.muted;
  if (!pausedOrMuted && !first) ownVoice_.observe(s.micRecent, std::min(elapsed, 120.0));

  const Bound bound = bound_.get();
  const p::AudioObjectID boundMic = mics_.deviceByUID(bound.micUID).value_or(0);
  std::string holders;
  for (const auto& name : phoneHolders_) holders += (holders.empty() ? "" : ", ") + name;
  const std::int64_t written = writer_ ? writer_->framesFlag() / AacWriter::kFileRate : 0;
  crumb("ход записи: уровни дорожек",
        {{"мой_пик_за_30с", s.micRecent},
         {"мой_пик_всего", s.micMax},
         {"их_пик_всего", s.sysMax},
         {"входных_буферов", s.inputBuffers},
         {"частота_входа", inputRate_},
         {"моя_тишина_подряд_с", static_cast<std::int64_t>(ownVoice_.longestSilenceSec)},
         {"микрофон", mics_.label(boundMic)},
         {"системный_вход", mics_.label(micID)},
         {"выход", audioStringProperty(*env_.hal, outID, p::selector::name, p::scope::global)
                       .value_or("?")},
         {"телефон_держат", holders},
         {"закреплён_руками", !mics_.pinnedUID().empty()},
         {"дорожка_микрофона", graph_.micBufIndex()},
         {"секунд", written},
         {"пауза_или_мут", pausedOrMuted}});
}

}  // namespace quorbel
