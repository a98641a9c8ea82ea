#include "desktop/capture/capture_ring.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorbel {

namespace p = platform;

CaptureRing::CaptureRing(const p::HostClock& hostClock, double hostTicksToSeconds)
    : hostClock_(hostClock),
      hostTicksToSeconds_(hostTicksToSeconds),
      ring_(new float[static_cast<std::size_t>(capacity)]()) {
  setAside_.samples.reset(new float[static_cast<std::size_t>(2 * setAsideCapacity)]());
}

void CaptureRing::handleInput(const p::AudioBufferList& list, const p::AudioTimeStamp& at,
                              int micBufIndex, const p::AudioTimeStamp* end) {
  const std::uint32_t n = list.numberBuffers;
  if (n < 1 || list.buffers == nullptr) return;
  const p::AudioBuffer& sys = list.buffers[n - 1];
  const p::AudioBuffer* mic = nullptr;
  if (micBufIndex >= 0 && static_cast<std::uint32_t>(micBufIndex) < n - 1) {
    mic = &list.buffers[micBufIndex];
  }
  const std::uint32_t sysCh = sys.numberChannels;
  if (sys.data == nullptr || sysCh == 0) return;
  std::int64_t frames = sys.dataByteSize / (sysCh * 4);
  std::uint32_t micCh = 0;
  if (mic != nullptr && mic->numberChannels > 0) {
    micCh = mic->numberChannels;
    const std::int64_t micFrames = mic->dataByteSize / (micCh * 4);
    if (micFrames >= 1) {
      frames = std::min(frames, micFrames);
    } else {
      mic = nullptr;  // not one whole frame: its channel is silent this cycle
    }
  }
  if (frames == 0) return;
  const std::uint64_t host = (at.flags & p::kTimeStampHostTimeValid) != 0 && at.hostTime != 0
                                 ? at.hostTime
                                 : hostClock_.hostTime();

  const auto* sysData = static_cast<const float*>(sys.data);
  const float* micData =
      mic != nullptr && micCh > 0 ? static_cast<const float*>(mic->data) : nullptr;
  const double hostSeconds = static_cast<double>(host) * hostTicksToSeconds_;
  const auto inputBuffers = static_cast<int>(n);
  double endSeconds = 0;
  double rate = 0;
  if (end != nullptr && (end->flags & p::kTimeStampHostTimeValid) != 0 && end->hostTime > host) {
    endSeconds = static_cast<double>(end->hostTime) * hostTicksToSeconds_;
    rate = static_cast<double>(frames) / (endSeconds - hostSeconds);
  }

  SetAside& aside = setAside_;
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) {
    // Waiting here would make this cycle, and those after it, late.
    const std::int64_t kept = aside.pairs.load(std::memory_order_relaxed);
    const std::int64_t fit = std::min(frames, setAsideCapacity - kept);
    if (kept == 0 && aside.lost == 0) aside.firstHostSeconds = hostSeconds;
    float* to = aside.samples.get() + 2 * kept;
    for (std::int64_t i = 0; i < fit; ++i) {
      to[2 * i] = micData != nullptr ? micData[static_cast<std::size_t>(i) * micCh] : 0.0f;
      to[2 * i + 1] = sysData[static_cast<std::size_t>(i) * sysCh];
    }
    aside.lost += frames - fit;
    aside.endSeconds = endSeconds;
    if (rate > 0) aside.rate = rate;
    aside.inputBuffers = inputBuffers;
    aside.pairs.store(kept + fit, std::memory_order_relaxed);
    return;
  }
  storeSetAsideLocked(rate);
  bridgeLocked(hostSeconds, rate);
  storeLocked(micData, micCh, sysData, sysCh, frames, hostSeconds, inputBuffers);
  if (endSeconds > 0) timeline_.endSeconds = endSeconds;
  if (rate > 0) timeline_.rate = rate;
}

void CaptureRing::storeSetAsideLocked(double rate) {
  SetAside& aside = setAside_;
  const std::int64_t kept = aside.pairs.load(std::memory_order_relaxed);
  if (kept == 0 && aside.lost == 0) return;
  bridgeLocked(aside.firstHostSeconds, aside.rate > 0 ? aside.rate : rate);
  storeLocked(aside.samples.get(), 2, aside.samples.get() + 1, 2, kept, aside.firstHostSeconds,
              aside.inputBuffers);
  if (!state_.paused && !state_.held) {
    state_.hardwareFrames += aside.lost;
    state_.framesIn += aside.lost;
    state_.droppedFrames += aside.lost;
  }
  if (aside.endSeconds > 0) timeline_.endSeconds = aside.endSeconds;
  if (aside.rate > 0) timeline_.rate = aside.rate;
  aside.pairs.store(0, std::memory_order_relaxed);
  aside.lost = 0;
  aside.rate = 0;
}

void CaptureRing::ioStopped() {
  std::lock_guard guard(lock_);
  storeSetAsideLocked(0);
}

void CaptureRing::bridgeNextGap() {
  std::lock_guard guard(lock_);
  // Set aside before the gap, so they sit before it: handed over with the
  // new device's first cycle, they would take the bridge for themselves.
  storeSetAsideLocked(0);
  timeline_.bridge = true;
}

void CaptureRing::bridgeLocked(double nextStartSeconds, double rate) {
  if (!timeline_.bridge) return;
  timeline_.bridge = false;
  const double gap = nextStartSeconds - timeline_.endSeconds;
  const double at = rate > 0 ? rate : timeline_.rate;
  if (timeline_.endSeconds <= 0 || at <= 0 || gap <= 0 || gap > maxBridgeSeconds) return;
  const auto frames = static_cast<std::int64_t>(std::llround(gap * at));
  if (frames < 1) return;
  static constexpr float silence = 0.0f;
  storeLocked(nullptr, 0, &silence, 0, frames, timeline_.endSeconds, state_.inputBuffers);
  if (!state_.paused && !state_.held) state_.bridgedFrames += frames;
}

void CaptureRing::storeLocked(const float* mic, std::size_t micStride, const float* sys,
                              std::size_t sysStride, std::int64_t frames, double hostSeconds,
                              int inputBuffers) {
  RingState& s = state_;
  s.hardwareFrames += frames;
  if (s.paused || s.held) return;
  s.framesAtLastHost = s.framesIn;
  s.framesIn += frames;
  s.lastHostSeconds = hostSeconds;
  s.inputBuffers = inputBuffers;
  const bool micOn = !s.muted && mic != nullptr;
  float micPeak = 0;
  float sysPeak = 0;
  float* ring = ring_.get();
  for (std::int64_t i = 0; i < frames; ++i) {
    const float m = micOn ? mic[static_cast<std::size_t>(i) * micStride] : 0.0f;
    const float v = sys[static_cast<std::size_t>(i) * sysStride];
    if (s.writeIdx - s.readIdx >= capacity) {
      s.readIdx += 2;
      ++s.droppedFrames;
    }
    const auto slot = static_cast<std::size_t>(s.writeIdx % capacity);
    ring[slot] = m;
    ring[slot + 1] = v;  // capacity is even, so a pair never wraps
    s.writeIdx += 2;
    micPeak = std::max(micPeak, std::fabs(m));
    sysPeak = std::max(sysPeak, std::fabs(v));
  }
  s.sysMax = std::max(s.sysMax, sysPeak);
  s.micMax = std::max(s.micMax, micPeak);
  s.micRecent = std::max(s.micRecent, micPeak);
  s.micSinceRebuild = std::max(s.micSinceRebuild, micPeak);
  s.sysSinceRebuild = std::max(s.sysSinceRebuild, sysPeak);
}

bool CaptureRing::take(std::vector<float>& out) {
  std::lock_guard guard(lock_);
  const std::int64_t count = state_.writeIdx - state_.readIdx;
  if (count < 1) {
    out.clear();
    return false;
  }
  out.resize(static_cast<std::size_t>(count));
  const std::int64_t start = state_.readIdx % capacity;
  const std::int64_t first = std::min(count, capacity - start);
  std::memcpy(out.data(), ring_.get() + start, static_cast<std::size_t>(first) * sizeof(float));
  if (first < count) {
    std::memcpy(out.data() + first, ring_.get(),
                static_cast<std::size_t>(count - first) * sizeof(float));
  }
  state_.readIdx = state_.writeIdx;
  return true;
}

}  // namespace quorbel
