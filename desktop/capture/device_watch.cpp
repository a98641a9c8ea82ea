// The engine's once-a-second look at the devices: the silence anchor, a
// capture that delivers nothing, a phone's microphone taken by another
// application, the levels log, and a rebuild when the devices changed.
#include "desktop/capture/audio_device_queries.h"
#include "desktop/capture/capture_engine.h"

namespace quorbel {

namespace p = platform;

namespace {

p::AudioObjectID systemDevice(const p::AudioHal& hal, std::uint32_t selector) {
  p::AudioObjectID id = 0;
  std::uint32_t size = sizeof id;
  if (hal.getPropertyData(p::kAudioSystemObject, {selector, p::scope::global, p::kElementMain},
                          size, &id) != p::status::ok ||
      size != sizeof id) {
    return 0;
  }
  return id;
}

}  // namespace

void CaptureEngine::startDeviceWatch() {
  deviceWatch_.cancel();
  deviceWatch_ = queue_.repeating(watchInterval, [this] { checkDevices(); });
}

void CaptureEngine::checkDevices() {
  {
    // Busy: a suspend, resume or stop holds the lock; the next tick looks.
    std::unique_lock lock(rebuildLock_, std::try_to_lock);
    if (lock.owns_lock() && dropGraphGoneWithServer(true)) return;
  }
  const p::AudioHal& hal = *env_.hal;
  const p::AudioObjectID out = systemDevice(hal, p::selector::defaultOutputDevice);
  const p::AudioObjectID in = systemDevice(hal, p::selector::defaultInputDevice);
  const std::string outUID =
      audioStringProperty(hal, out, p::selector::deviceUID, p::scope::global).value_or("");
  const std::string inUID =
      audioStringProperty(hal, in, p::selector::deviceUID, p::scope::global).value_or("");
  const Bound bound = bound_.get();

  {
    // A stop that got here first has taken the anchor down for good; one in
    // progress (or a suspend or resume) holds the lock, and this tick leaves
    // the anchor to the next.
    std::unique_lock lock(rebuildLock_, std::try_to_lock);
    if (lock.owns_lock() && !stopping_) anchor_.start();
  }
  checkAlive(bound);
  watchPhoneMic(bound);
  logLevels(out, in);
  if (outUID.empty()) return;

  const MicChoice::Held held =
      bound.live ? MicChoice::Held{bound.outUID, bound.micUID} : MicChoice::Held{};
  const std::string micUID = wantsMic_ ? mics_.chosenUID(held) : std::string();
  if (outUID == bound.outUID && micUID == bound.micUID) return;
  const double now = env_.clock->uptime();
  if (lastRebuild_ && now - *lastRebuild_ <= rebuildSpacing) return;
  lastRebuild_ = now;
  crumb("аудио-устройство сменилось — пересобираем захват", {{"было_выход", bound.outUID},
                                                            {"стало_выход", outUID},
                                                            {"было_микрофон", bound.micUID},
                                                            {"стало_микрофон", inUID},
                                                            {"выбран_микрофон", micUID}});
  rebuildDevice();
}

void CaptureEngine::checkAlive(const Bound& bound) {
  const std::int64_t frames = ring_->with([](const RingState& s) { return s.hardwareFrames; });
  if (!deadWatch_.observe(frames, hostNow())) return;
  env_.reports.warn("захват не отдаёт кадров, запись идёт впустую", "capture.stalled",
                    {{"секунд_без_кадров", 15},
                     {"выход", bound.outUID},
                     {"якорь", anchor_.isRunning()}});
  if (onCaptureStalled) onCaptureStalled();
}

void CaptureEngine::watchPhoneMic(const Bound& bound) {
  phoneHolders_ = env_.phoneMicHolders ? env_.phoneMicHolders() : std::vector<std::string>{};
  const auto fresh = phoneWatch_.observe(phoneHolders_);
  if (fresh.empty()) return;
  auto join = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
  };
  const p::AudioObjectID mic = mics_.deviceByUID(bound.micUID).value_or(0);
  env_.reports.warn("микрофон телефона рядом открыло приложение", "capture.phone_mic_taken",
                    {{"кто", join(fresh)},
                     {"все_держатели", join(phoneHolders_)},
                     {"пишем_с_телефона", isContinuityMic(*env_.hal, mic)},
                     {"закреплён_руками", !mics_.pinnedUID().empty()},
                     {"пишем_с", mics_.label(mic)}});
}

}  // namespace quorbel
