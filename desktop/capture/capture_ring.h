#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/audio_types.h"
#include "platform/audio/host_clock.h"

namespace quorbel {

// Counters and flags shared by the IO thread, the drain queue and the main
// thread; always read and written under the ring's lock.
struct RingState {
  std::int64_t writeIdx = 0;  // samples ever written (slot = value mod capacity)
  std::int64_t readIdx = 0;   // samples ever taken out or dropped on overflow
  std::int64_t framesIn = 0;  // frames accepted (neither paused nor held)
  // The host time of the first frame of the last cycle accepted, and how
  // many were accepted before it: one moment, for measuring the rate. A
  // cycle's start time set against the count at its end is off by its
  // length, and cycles of unequal length (a server's catch-up) would
  // measure a rate the device does not run at.
  double lastHostSeconds = 0;
  std::int64_t framesAtLastHost = 0;
  std::int64_t hardwareFrames = 0;  // frames delivered, accepted or not
  std::int64_t droppedFrames = 0;   // accepted frames let go, the oldest first, on overflow
  std::int64_t bridgedFrames = 0;   // silence put in for the gaps of device rebuilds
  float micSinceRebuild = 0;
  float sysSinceRebuild = 0;
  int inputBuffers = 0;
  float micMax = 0;
  float micRecent = 0;
  float sysMax = 0;
  bool paused = false;
  bool held = false;
  bool muted = false;
};

// The ring between the audio IO thread and the drain: interleaved pairs
// (microphone, system), allocated once. The IO side copies one sample per
// frame of each source under a short lock and never allocates, and never
// waits for that lock either: when another thread holds it (and a busy
// machine may leave that thread unscheduled for a good part of a second),
// the cycle is set aside in a store of its own and moved into the ring at
// the next cycle that gets the lock. A full ring drops its oldest whole
// pairs; so does a full store its newest, and both count as dropped.
class CaptureRing {
 public:
  static constexpr std::int64_t capacity = 1'536'000;  // 16 s of pairs at 48000 Hz
  // Pairs the IO side keeps while the lock is taken: 2 s at 48000 Hz.
  static constexpr std::int64_t setAsideCapacity = 96'000;

  CaptureRing(const platform::HostClock& hostClock, double hostTicksToSeconds);

  CaptureRing(const CaptureRing&) = delete;
  CaptureRing& operator=(const CaptureRing&) = delete;

  // Longest gap of a rebuild kept as silence; a longer one was no rebuild
  // of a running device but a wait for one.
  static constexpr double maxBridgeSeconds = 5.0;

  // One IO cycle: `at` its first frame, `end` (where known) the time just
  // after its last. The microphone sits at buffer `micBufIndex` (when it is
  // not the last buffer, which is the tap's), the call's audio in the last.
  // Only one thread (the IO thread) calls it.
  void handleInput(const platform::AudioBufferList& list, const platform::AudioTimeStamp& at,
                   int micBufIndex, const platform::AudioTimeStamp* end = nullptr);
  // The device stopped: its IO block is not running and will not run before
  // the next start. The cycles it set aside go into the ring now, as no
  // later cycle of that device will bring them.
  void ioStopped();
  // The device is being rebuilt (and is stopped): the time from the last
  // cycle heard to the first of the new device goes into the recording as
  // silence, so that the file keeps the call's time and what comes after
  // sits where it was heard. What the old device set aside goes in first.
  void bridgeNextGap();
  // Pairs set aside by the IO side and not yet in the ring.
  std::int64_t setAsidePairs() const { return setAside_.pairs.load(std::memory_order_relaxed); }

  // Moves every pending sample into `out` (replacing its content). Returns
  // false when nothing was pending.
  bool take(std::vector<float>& out);

  // Runs `f` on the state under the lock; `f` must not take another lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard guard(lock_);
    return std::forward<F>(f)(state_);
  }
  RingState snapshot() const {
    std::lock_guard guard(lock_);
    return state_;
  }

 private:
  // Cycles the IO side could not hand over yet: only the IO thread touches
  // them (`pairs` is also read for tests and reports).
  struct SetAside {
    std::unique_ptr<float[]> samples;  // (microphone, system) pairs
    std::atomic<std::int64_t> pairs{0};
    std::int64_t lost = 0;  // pairs that found it full
    double firstHostSeconds = 0;  // the first cycle kept
    double endSeconds = 0;        // the end of the last cycle kept, when known
    double rate = 0;
    int inputBuffers = 0;
  };
  // Where the last cycle stored ended and at what rate it ran (lock held),
  // and whether the next cycle follows a rebuild.
  struct Timeline {
    double endSeconds = 0;
    double rate = 0;
    bool bridge = false;
  };
  void bridgeLocked(double nextStartSeconds, double rate);
  // Moves the cycles set aside into the ring (lock held; only while the IO
  // side cannot touch them); `rate` that of the cycle at hand, if any.
  void storeSetAsideLocked(double rate);

  // Appends `frames` pairs, the microphone's (every `micStride`-th sample,
  // none when null) and the system's (every `sysStride`-th), to the ring
  // (lock held).
  void storeLocked(const float* mic, std::size_t micStride, const float* sys,
                   std::size_t sysStride, std::int64_t frames, double hostSeconds,
                   int inputBuffers);

  const platform::HostClock& hostClock_;
  const double hostTicksToSeconds_;
  std::unique_ptr<float[]> ring_;
  mutable std::mutex lock_;
  RingState state_;
  SetAside setAside_;
  Timeline timeline_;
};

}  // namespace quorbel
