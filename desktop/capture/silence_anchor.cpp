#include "desktop/capture/silence_anchor.h"

#include <cmath>

namespace quorbel {

SilenceAnchor::SilenceAnchor(platform::OutputKeepAlive& output, CaptureReports reports)
    : output_(output), reports_(std::move(reports)) {}

SilenceAnchor::~SilenceAnchor() { stop(); }

void SilenceAnchor::reportOnce(const std::string& message, const std::string& op) {
  if (failureReported_) return;
  failureReported_ = true;
  reports_.warn(message, op, Telemetry::Extra::object());
}

void SilenceAnchor::start() {
  std::lock_guard guard(lock_);
  if (engine_ && engine_->isRunning()) return;
  if (engine_) {
    // The platform stopped it; make a fresh one.
    engine_->stop();
    engine_.reset();
  }
  auto engine = output_.makeEngine();
  const auto format = engine->outputFormat();
  if (!(format.sampleRate > 0) || format.channels == 0) {
    reportOnce("якорь тишины не поднялся: выход не назвал формат", "capture.anchor_no_format");
    return;
  }
  engine->attachSilentSource();
  engine->setMainMixerVolume(0.0f);
  if (auto error = engine->start()) {
    reportOnce("якорь тишины не поднялся: " + *error, "capture.anchor_start");
    return;
  }
  engine_ = std::move(engine);
  failureReported_ = false;
  reports_.crumb("якорь тишины поднят", "capture",
                 {{"частота", static_cast<std::int64_t>(format.sampleRate)},
                  {"каналов", format.channels}});
}

void SilenceAnchor::stop() {
  std::lock_guard guard(lock_);
  if (engine_) engine_->stop();
  engine_.reset();
  failureReported_ = false;
}

bool SilenceAnchor::isRunning() const {
  std::lock_guard guard(lock_);
  return engine_ && engine_->isRunning();
}

}  // namespace quorbel
