#pragma once

// Inside the PulseAudio backend: the connection, the world kept from the
// server's answers, and the captures. Lock order: the threaded main loop's
// lock, then `mutex`; never the other way round. The server's answers and
// our timers run on the loop's thread with the loop's lock held.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/claim_checks.h"
#include "platform/audio/reconnector.h"
#include "platform/audio/server_socket.h"
#include "platform/audio/pulse/pulse_audio.h"
#include "platform/audio/capture_timing.h"
#include "platform/audio/pulse/pulse_world.h"
#include "platform/audio/remake_schedule.h"
#include "platform/audio/server_driver.h"
#include "platform/runloop/thread_queue.h"

namespace quorbel::platform {

// The loop's lock for one scope.
class PulseLoopLock {
 public:
  explicit PulseLoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
    pa_threaded_mainloop_lock(loop_);
  }
  ~PulseLoopLock() { pa_threaded_mainloop_unlock(loop_); }
  PulseLoopLock(const PulseLoopLock&) = delete;
  PulseLoopLock& operator=(const PulseLoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

struct PulseCapture;

// A feed's record stream, and what the backend keeps of it: a microphone's
// stream, or one tapped sink input's monitor stream.
struct PulseStream final : CaptureStream {
  pa_stream* stream = nullptr;
  std::uint32_t sink = pa::kNone;
  bool failureCounted = false;  // by its slot's remake schedule
  bool ready = false;           // it got going
  // The last question of where its input plays, asked when its stream
  // ended or when it was made following its input (0: none): until it is
  // answered, the server's listing may be of before a move.
  std::uint64_t whereaboutsAsked = 0;

  ~PulseStream() override;
};
static_assert(kNoSinkInput == pa::kNone);

// One running private aggregate: its record streams, the timer that hands
// their frames to the IO block, and their timing.
struct PulseCapture : CaptureTiming {
  PulseAudio::Impl* impl = nullptr;
  AudioObjectID aggregate = 0;

  // The plan: microphones by source name, one mono buffer each, then the tap.
  std::vector<std::string> micSources;
  bool tapExclusive = false;
  std::set<std::string> tapProcesses;

  pa_context* context = nullptr;  // the connection its streams live on
  std::uint64_t generation = 0;
  pa_time_event* timer = nullptr;
  bool needsReconcile = false;

  // When each microphone, and each tapped input, is made again after its
  // stream failed; and the next pause to end, while one runs.
  std::vector<RemakeSchedule> micRemakes;
  std::map<std::uint32_t, RemakeSchedule> tapRemakes;  // by sink input
  std::optional<double> remakeAt;

  // The recording's clock is the output device's: a record stream of its
  // monitor, whose timing tells how fast the device plays against the
  // monotonic clock the cycles are timed on.
  std::string clockMonitor;
  pa_stream* clock = nullptr;

  std::atomic<bool> active{false};
};

struct PulseAudio::Impl final : AudioServerDriver {
  pa_threaded_mainloop* loop = nullptr;
  pa_mainloop_api* api = nullptr;
  pa_context* context = nullptr;
  // The connection whose captures may still deliver; 0 while none.
  std::atomic<std::uint64_t> liveGeneration{0};
  // Where on the monotonic clock what the last stopped capture held was
  // placed: a capture started before then (a rebuild) starts there.
  std::uint64_t heldPlacedUntil = 0;
  // and the delay its streams were heard at.
  double heldDelay = 0;

  // Under `mutex`:
  pa::World world;
  // Our ids of the server's devices ("sink:G:I", "source:G:I"); an id is
  // never reused, also not by a restarted server counting from 0 again.
  std::map<std::string, AudioObjectID> deviceIDs;
  AudioObjectID nextDeviceID = 0x20000000;

  // The server's answers and events (loop thread).
  void onContextState(pa_context* from);
  void onEvent(pa_subscription_event_type_t type, std::uint32_t index);
  void onDisconnected();
  void requestAll();
  // Asks where a sink input plays now; the answer reconciles the captures.
  // The question's number, counted with those answered (0: not asked).
  std::uint64_t askSinkInput(std::uint32_t index);
  std::uint64_t whereaboutsAsked = 0;
  std::uint64_t whereaboutsAnswered = 0;
  AudioObjectID deviceIDLocked(const char* kind, std::uint32_t index);

  // ---- the driver ----
  const char* serverName() const override { return "PulseAudio"; }
  void lockLoop() override { pa_threaded_mainloop_lock(loop); }
  void unlockLoop() override { pa_threaded_mainloop_unlock(loop); }
  bool openLocked(double timeout) override;
  void closeLocked() override;
  std::uint64_t liveConnection() const override;
  std::unique_ptr<SilentStream> makeSilence(const OutputEngine::Format& format,
                                            std::function<void()> stopped) override;
  bool sync(double timeout) override;
  // Answers come in the order asked: one round trip brings all.
  bool catchUp(double timeout) override { return sync(timeout); }
  std::vector<AudioObjectID> deviceIDsLocked() const override;
  std::optional<ServerDevice> deviceLocked(AudioObjectID id) const override;
  std::optional<ServerDevice> deviceByNameLocked(const std::string& uid) const override;
  // An aggregate follows the sink it plays to.
  std::optional<ServerDevice> clockDeviceLocked(const std::string& uid) const override;
  double fallbackRateLocked() const override { return 48000.0; }
  AudioObjectID defaultDeviceLocked(bool output) const override;
  std::vector<audio_graph::ProcessFacts> processesLocked() const override;
  OSStatus setDefaultDevice(bool output, const std::string& uid) override;
  OSStatus planCaptureLocked(const AggregateDeviceDescription& description,
                             CapturePlan& plan) const override;
  OSStatus startCaptureLocked(const CapturePlan& plan, std::shared_ptr<void>& capture) override;
  bool insideCapture() const override;
  void silenceCapture(const std::shared_ptr<void>& capture, bool inside) override;
  void stopCaptureLocked(const std::shared_ptr<void>& capture) override;

  // Waits on the loop (its lock held) until `done` holds; false after
  // `timeout` seconds.
  bool waitLocked(const std::function<bool()>& done, double timeout);

  // Captures (loop lock held).
  void reconcile();
  void reconcile(PulseCapture& capture);
  OSStatus startCapture(const std::shared_ptr<PulseCapture>& capture);
  void stopCapture(PulseCapture& capture);
};

// Lets go of a stream of ours: no callback of it runs again.
void releasePulseStream(pa_stream*& stream);

// A listed source as a remake schedule tells sources apart; an unlisted
// one is none.
RemakeSchedule::Source remakeSource(const pa::DeviceEntry* source);

// The proplist as plain text properties.
pa::Props propsOf(const pa_proplist* list);

}  // namespace quorbel::platform
