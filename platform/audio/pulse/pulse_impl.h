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
#include "platform/audio/drift_follower.h"
#include "platform/audio/pace_fit.h"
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

// One record stream of a capture: a microphone, or one tapped sink input
// through its monitor stream. Its device keeps a clock of its own; the
// follower makes it keep the output's.
struct PulseFeed {
  PulseCapture* capture = nullptr;
  pa_stream* stream = nullptr;
  std::uint32_t sinkInput = pa::kNone;
  std::uint32_t sink = pa::kNone;
  DriftFollower follower;
  bool failed = false;
  bool failureCounted = false;  // by its slot's remake schedule
  bool trimChecked = false;     // what it brought, once it was first heard
  std::uint64_t realignedSaid = 0;  // frames its realigns cut, as told so far
  bool ready = false;            // its stream got going
  // The last question of where its input plays, asked when its stream
  // ended or when it was made following its input (0: none): until it is
  // answered, the server's listing may be of before a move.
  std::uint64_t whereaboutsAsked = 0;

  PulseFeed(std::size_t channels, double rate, double target);
};

// One running private aggregate: its record streams and the timer that
// hands their frames to the IO block.
struct PulseCapture {
  PulseAudio::Impl* impl = nullptr;
  AudioObjectID aggregate = 0;
  std::shared_ptr<AudioDeviceIOBlock> block;

  // The plan: microphones by source name, one mono buffer each, then the tap.
  std::vector<std::string> micSources;
  bool hasTap = false;
  bool tapExclusive = false;
  std::set<std::string> tapProcesses;
  double rate = 48000;

  pa_context* context = nullptr;  // the connection its streams live on
  std::uint64_t generation = 0;
  std::vector<std::unique_ptr<PulseFeed>> mics;
  std::map<std::uint32_t, std::unique_ptr<PulseFeed>> taps;  // by sink input
  // The next tapped input's, made ahead of it; and the one being made
  // after it was taken, off the loop's thread.
  std::unique_ptr<PulseFeed> spareTap;
  std::future<std::unique_ptr<PulseFeed>> nextSpareTap;
  pa_time_event* timer = nullptr;
  bool needsReconcile = false;
  std::uint64_t emitted = 0;
  // Where on the monotonic clock the last cycle handed out ends.
  std::uint64_t stampedNanos = 0;

  // Feeds whose stream ended (its input went or moved, its microphone was
  // made anew) while they held audio not yet heard: they stay in the
  // buffer they fed (a microphone's index; mics.size() for the tap) until
  // that is out.
  struct Retiring {
    std::unique_ptr<PulseFeed> feed;
    std::size_t buffer;
  };
  std::vector<Retiring> retiring;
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
  // The cycles' pace: the output's seconds per monotonic second, as far as
  // it is known yet.
  double outputPace = 1.0;
  PaceFit paceFit;
  bool clockSeen = false;
  std::uint64_t clockSince = 0;  // when its monitor was first read
  double clockShown = 0;  // seconds its monitor showed at clockNanos
  std::uint64_t clockNanos = 0;
  double position = 0;  // frames due on the output's clock
  std::uint64_t lastTickNanos = 0;

  // Cycle side, allocated before the first cycle.
  static constexpr std::uint32_t maxFrames = 8192;
  std::vector<float> micStorage;
  std::vector<float> tapStorage;
  std::vector<float> scratch;
  std::vector<AudioBuffer> buffers;
  std::atomic<bool> active{false};

  // Every stream is handed out this long after its frames came in: enough
  // for deliveries that come late or in bursts to be there on time. A
  // capture that takes over from one stopped moments ago (a rebuild) keeps
  // the delay that one had, raised or not.
  static constexpr double delaySeconds = 0.25;
  double startDelay = delaySeconds;
};

inline PulseFeed::PulseFeed(std::size_t channels, double rate, double target)
    : follower(channels, rate, target, PulseCapture::maxFrames) {}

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

// A feed of `channels` for a microphone or, with a sink input, for that
// input's monitor, as the capture's streams stand now, feeding `buffer` (a
// microphone's index; mics.size() for the tap); its stream is the caller's
// to make.
std::unique_ptr<PulseFeed> newFeed(PulseCapture& capture, std::size_t channels, std::uint32_t sinkInput,
                                   std::size_t buffer);
// Has a spare feed made for the next tapped input once the last was taken,
// and takes it once it is there (loop thread).
void keepSpareTap(PulseCapture& capture);
// Lets a feed go: its stream at once, what it holds once it is heard.
void retireFeed(PulseCapture& capture, std::unique_ptr<PulseFeed> feed, std::size_t buffer);
// Adds what the retiring feeds of `buffer` hand out next into `out`
// (`frames` frames of their channels); those that ran out go.
void mixRetiring(PulseCapture& capture, std::size_t buffer, float* out, std::size_t frames, double due);

// The cycles, on the loop's thread (at a stop, on the stopping one), at
// `now` on the monotonic clock:
// - the first cycle's place, after what a capture stopped before placed
//   until `heldUntil` at a delay of `heldDelay`, and the delay the feeds
//   are made with; the cycles' buffers for the capture's plan;
void startCycles(PulseCapture& capture, std::uint64_t now, std::uint64_t heldUntil, double heldDelay);
// - the cycles' pace moved toward the output's, its monitor showing
//   `shown` seconds at `now` (none: its timing is not known now);
void paceCycles(PulseCapture& capture, std::uint64_t now, std::optional<double> shown);
// - the IO block handed the frames due, at most a catch-up step (at the
//   stop, `draining`: what the feeds hold); true when more are due already;
bool deliverCycle(PulseCapture& capture, std::uint64_t now, bool draining = false);
// - at the stop, what the feeds still hold handed out in the last cycles:
//   where on the monotonic clock it ends (0 when nothing was), and the
//   delay it was heard at.
struct HeldPlaced {
  std::uint64_t until = 0;
  double delay = 0;
};
HeldPlaced flushHeld(PulseCapture& capture, std::uint64_t now);

// A listed source as a remake schedule tells sources apart; an unlisted
// one is none.
RemakeSchedule::Source remakeSource(const pa::DeviceEntry* source);

// The proplist as plain text properties.
pa::Props propsOf(const pa_proplist* list);

}  // namespace quorbel::platform
