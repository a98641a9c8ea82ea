// Process taps, private aggregates and IO blocks of the PulseAudio backend:
// per started aggregate, a record stream from each microphone and a monitor
// stream of each tapped sink input, drained by a timer into IO cycles. A
// monitor stream of a sink input hears that input alone and leaves it where
// it plays, as loud as it plays.
//
// The output device is the recording's clock: cycles are timed on the
// monotonic clock at the pace its monitor's timing shows, and every record
// stream follows that pace through a resampler steered by its own latency,
// so a device that runs fast or slow is neither cut nor padded, and all
// streams are heard the same time after they were captured.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "platform/audio/pulse/pulse_impl.h"

namespace quorbel::platform {

namespace {

thread_local bool insideBlock = false;

constexpr pa_usec_t cycleUsec = 20'000;
// Every stream is handed out this long after its frames came in: enough
// for deliveries that come late or in bursts to be there on time.
constexpr double delaySeconds = 0.25;
// Cycles a loaded machine ran late are caught up in steps of this many
// frames, each after the server's data that came meanwhile has been read;
// a backlog longer than the longest of them (a suspended machine) is time
// nothing was heard in.
constexpr std::uint32_t catchUpFrames = 2048;
constexpr double maxBacklogSeconds = 2.0;
// At a stop, at most this much held audio is handed out, unless a source
// that posts in blocks made the streams hold more.
constexpr double maxFlushSeconds = 1.0;
// and this much less than the least a stream holds, for the resampler's
// look-ahead: the end of a stream is never a jump into silence.
constexpr double flushMarginSeconds = 0.03;
// The output's pace against the monotonic clock: its monitor's first
// seconds are not read for it, and a second whose pace is this far from
// one is a device that stood still or jumped. The cycles' pace moves
// toward it by at most this much a second.
constexpr double clockSettleSeconds = 2.0;
constexpr double paceWindowSeconds = 1.0;
constexpr double paceLimit = 0.02;
constexpr double maxPaceSlewPerSecond = 500e-6;

std::uint64_t monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

double monotonicSeconds() { return static_cast<double>(monotonicNanos()) / 1e9; }

void onRead(pa_stream* stream, std::size_t, void* data) {
  auto& feed = *static_cast<PulseFeed*>(data);
  const double arrived = static_cast<double>(monotonicNanos()) / 1e9;
  const void* bytes = nullptr;
  std::size_t size = 0;
  // Every call into libpulse asks the kernel for our pid (its check for a
  // fork), and a server hands a fragment over in many small pieces: an
  // empty peek, not another question, says there is nothing more.
  while (pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
    const std::size_t frames = size / (sizeof(float) * feed.follower.channels());
    // A hole in the stream is silence of its length.
    feed.follower.push(static_cast<const float*>(bytes), frames, arrived);
    pa_stream_drop(stream);
  }

}

// The output's monitor is read for its timing only.
void onClockRead(pa_stream* stream, std::size_t, void*) {
  const void* bytes = nullptr;
  std::size_t size = 0;
  while (pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) pa_stream_drop(stream);
}

void onStreamState(pa_stream* stream, void* data) {
  auto& feed = *static_cast<PulseFeed*>(data);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  // A sink input that moves takes its monitor streams down with it; the
  // next cycle makes a new one on the sink it moved to.
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    feed.failed = true;
    if (feed.capture != nullptr) feed.capture->needsReconcile = true;
  }
}

void destroyFeed(PulseFeed& feed) { releasePulseStream(feed.stream); }

// How a record stream is read: its frames, or only its timing.
struct Reading {
  pa_usec_t fragmentUsec;
  bool timed;
};
// The frames of a stream come a cycle's worth at a time: larger fragments
// leave the follower too few deliveries to read a device's pace from, and
// the sides' offset and pitch waver beyond what a recording may.
constexpr Reading forFrames{cycleUsec, false};
// The output's monitor is read for its pace: its timing kept up to date,
// and the frames that carry it handed over seldom, as the device makes
// them: the server neither converts nor copies what nobody looks at.
constexpr Reading forTiming{250'000, true};

// A record stream of float frames at `rate` from `device`; with a sink
// input, only what that input plays.
pa_stream* recordStream(PulseCapture& c, const std::string& device, std::uint32_t channels,
                        std::uint32_t sinkInput, Reading reading, pa_stream_request_cb_t onData,
                        void* data) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(c.rate),
                            static_cast<std::uint8_t>(channels)};
  pa_channel_map map{};
  pa_channel_map_init_auto(&map, channels, PA_CHANNEL_MAP_DEFAULT);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "quorbel-capture");
  pa_stream* stream = pa_stream_new_with_proplist(c.context, "quorbel-capture", &spec, &map, props);
  pa_proplist_free(props);
  if (stream == nullptr) return nullptr;
  if (sinkInput != pa::kNone) pa_stream_set_monitor_stream(stream, sinkInput);
  pa_stream_set_read_callback(stream, onData, data);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(c.rate * static_cast<double>(reading.fragmentUsec) / 1e6) *
                  channels * sizeof(float);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  // Ours stays where we put it: the server never moves it to follow a
  // default of its own choosing.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (reading.timed) {
    flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_INTERPOLATE_TIMING |
                                           PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_FIX_FORMAT |
                                           PA_STREAM_FIX_RATE | PA_STREAM_FIX_CHANNELS);
  }
  if (pa_stream_connect_record(stream, device.c_str(), &attr, flags) < 0) {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return nullptr;
  }
  return stream;
}

std::unique_ptr<PulseFeed> makeFeed(PulseCapture& c, const std::string& device,
                                    std::uint32_t channels, std::uint32_t sinkInput) {
  auto feed = std::make_unique<PulseFeed>(channels, c.rate, delaySeconds);
  feed->capture = &c;
  feed->sinkInput = sinkInput;
  feed->stream = recordStream(c, device, channels, sinkInput, forFrames, onRead, feed.get());
  if (feed->stream == nullptr) return nullptr;
  pa_stream_set_state_callback(feed->stream, onStreamState, feed.get());
  return feed;
}

// `frames` frames of a feed into `out`, the first due at `due` on the
// monotonic clock; at the stop, what it still holds.
void take(PulseFeed& feed, float* out, std::size_t frames, double due, bool draining) {
  if (draining) {
    feed.follower.drain(out, frames, due);
    return;
  }
  feed.follower.pull(out, frames, due, feed.capture->outputPace);
  // A stream made or first delivering mid-call brought what the server
  // kept for it: it is trimmed to the recording's delay, and a backlog (not
  // the part of a cycle any stream is heard on target by) is said, once.
  const DriftFollower& follower = feed.follower;
  if (feed.trimChecked || !follower.heard()) return;
  feed.trimChecked = true;
  const double trimmed = static_cast<double>(follower.trimmedFrames()) / feed.capture->rate;
  if (!follower.joined() || trimmed < DriftFollower::realignSeconds) return;
  if (const auto& log = feed.capture->impl->log) {
    log(std::string("звук: ") + (feed.sinkInput == pa::kNone ? "микрофон" : "поток приложения") +
        ", подключившийся посреди записи, принёс " +
        std::to_string(static_cast<long long>(trimmed * 1000)) +
        " мс звука старше общей задержки; они отброшены, "
        "чтобы уже записанная сторона не сдвинулась");
  }
}

// Measures how fast the output plays against the monotonic clock, from its
// monitor's timing, and moves the cycles' pace toward it. Every stream's
// pitch follows the cycles' pace, so it moves slowly, and only as far as
// the fit is sure of.
void measurePace(PulseCapture& c, std::uint64_t now) {
  pa_usec_t usec = 0;
  if (c.clock == nullptr || pa_stream_get_state(c.clock) != PA_STREAM_READY ||
      pa_stream_get_time(c.clock, &usec) < 0) {
    c.clockSeen = false;
    return;
  }
  if (!c.clockSeen) {
    c.clockSeen = true;
    c.clockSince = c.clockNanos = now;
    c.clockUsec = usec;
    c.paceFit.reset();
    return;
  }
  // A stream's first seconds, while its latency settles, say little.
  if (static_cast<double>(now - c.clockSince) / 1e9 < clockSettleSeconds) return;
  if (static_cast<double>(now - c.clockNanos) / 1e9 >= paceWindowSeconds) {
    const double pace = (static_cast<double>(usec) - static_cast<double>(c.clockUsec)) / 1e6 /
                        (static_cast<double>(now - c.clockNanos) / 1e9);
    // A device that stood still (suspended) or jumped starts a new fit.
    if (std::abs(pace - 1.0) >= paceLimit) c.paceFit.reset();
    c.clockUsec = usec;
    c.clockNanos = now;
  }
  c.paceFit.add(static_cast<double>(now) / 1e9, static_cast<double>(usec) / 1e6);
  const double step = maxPaceSlewPerSecond * static_cast<double>(now - c.lastTickNanos) / 1e9;
  c.outputPace = std::clamp(c.paceFit.pace(), c.outputPace - step, c.outputPace + step);
}

// Hands the IO block the frames due on the output's clock, at most a
// catch-up step; true when more are due already.
bool deliver(PulseCapture& c, bool draining = false) {
  const std::uint64_t now = monotonicNanos();
  if (now < c.lastTickNanos) return false;
  measurePace(c, now);
  c.position += static_cast<double>(now - c.lastTickNanos) / 1e9 * c.outputPace * c.rate;
  c.lastTickNanos = now;
  const auto due = static_cast<std::uint64_t>(c.position);
  if (due <= c.emitted) return false;
  if (!draining && static_cast<double>(due - c.emitted) > maxBacklogSeconds * c.rate) {
    c.emitted = due - catchUpFrames;
  }
  const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(due - c.emitted, catchUpFrames));
  // The frames' place on the monotonic clock, counted back from now.
  const double behind = static_cast<double>(due - c.emitted) / (c.rate * c.outputPace) * 1e9;
  const double dueAt = (static_cast<double>(now) - behind) / 1e9;
  const auto bytes = static_cast<std::uint32_t>(frames * sizeof(float));
  if (!draining) {
    followTogether([&](auto&& visit) {
      for (auto& mic : c.mics) {
        if (mic) visit(mic->follower);
      }
      for (auto& [sinkInput, feed] : c.taps) visit(feed->follower);
    });
  }
  std::size_t index = 0;
  for (auto& mic : c.mics) {
    float* out = c.micStorage.data() + index * PulseCapture::maxFrames;
    if (mic) {
      take(*mic, out, frames, dueAt, draining);
    } else {
      std::fill(out, out + frames, 0.0f);
    }
    mixRetiring(c, index, out, frames, dueAt);
    c.buffers[index] = AudioBuffer{1, bytes, out};
    ++index;
  }
  if (c.hasTap) {
    float* mix = c.tapStorage.data();
    std::fill(mix, mix + 2 * frames, 0.0f);
    for (auto& [sinkInput, feed] : c.taps) {
      take(*feed, c.scratch.data(), frames, dueAt, draining);
      for (std::size_t i = 0; i < 2 * frames; ++i) mix[i] += c.scratch[i];
    }
    mixRetiring(c, index, mix, frames, dueAt);
    c.buffers[index] = AudioBuffer{2, bytes * 2, mix};
  }
  AudioBufferList list{static_cast<std::uint32_t>(c.buffers.size()), c.buffers.data()};
  AudioTimeStamp inputTime;
  inputTime.sampleTime = static_cast<double>(c.emitted);
  // Held frames handed out at a stop are those the next cycles would have
  // brought: their place is after the last cycle's, not before now.
  inputTime.hostTime = draining ? c.stampedNanos : now - static_cast<std::uint64_t>(behind);
  inputTime.flags = kTimeStampHostTimeValid | kTimeStampSampleTimeValid;
  AudioTimeStamp stamp = inputTime;
  stamp.sampleTime += frames;
  stamp.hostTime += static_cast<std::uint64_t>(frames / c.rate * 1e9);
  c.emitted += frames;
  c.stampedNanos = stamp.hostTime;
  insideBlock = true;
  (*c.block)(stamp, list, inputTime);
  insideBlock = false;
  return due > c.emitted;
}

// What the streams still hold when the capture stops was heard before the
// stop: it goes out in the last cycles instead of being dropped with the
// streams. Each holds about the same; what the one holding least holds goes
// out, short of what its steering and look-ahead may take beyond it, so no
// side runs dry into silence at the very end.
void flushHeld(PulseCapture& c) {
  std::optional<std::size_t> held;
  // A source that posts in blocks raised the streams' delay: so much is held.
  double limit = maxFlushSeconds;
  // A feed whose stream ended holds what is left of it, no measure of
  // what the others hold.
  auto least = [&](const PulseFeed& feed) {
    if (feed.follower.primed() && !feed.failed) {
      held = std::min(held.value_or(SIZE_MAX), feed.follower.heldFrames());
      limit = std::max(limit, feed.follower.target() + DriftFollower::realignSeconds);
    }
  };
  for (const auto& mic : c.mics) {
    if (mic) least(*mic);
  }
  for (const auto& [sinkInput, feed] : c.taps) least(*feed);
  if (!held) return;
  const double frames = std::max(
      0.0, static_cast<double>(*held) * (1.0 - 2 * DriftFollower::maxSteer) - flushMarginSeconds * c.rate);
  // Only what is held: the time since the last cycle is still in the
  // server, and stays there.
  c.lastTickNanos = monotonicNanos();
  c.position = static_cast<double>(c.emitted) + std::min(frames, limit * c.rate);
  while (deliver(c, true)) {
  }
  c.impl->heldPlacedUntil = c.stampedNanos;
}

void onCycle(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
  auto& c = *static_cast<PulseCapture*>(data);
  // A server that went away delivers nothing more to this capture.
  if (!c.active.load() || c.impl->liveGeneration.load() != c.generation) return;
  if (c.needsReconcile || (c.remakeAt && monotonicSeconds() >= *c.remakeAt)) {
    c.needsReconcile = false;
    c.impl->reconcile(c);
  }
  const bool behind = deliver(c);
  if (!c.active.load()) return;
  (void)api;
  // Late: the rest once the loop has read what the server sent meanwhile.
  pa_context_rttime_restart(c.context, event, pa_rtclock_now() + (behind ? 1'000 : cycleUsec));
}

}  // namespace

void releasePulseStream(pa_stream*& stream) {
  if (stream == nullptr) return;
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) == PA_STREAM_READY ||
      pa_stream_get_state(stream) == PA_STREAM_CREATING) {
    pa_stream_disconnect(stream);
  }
  pa_stream_unref(stream);
  stream = nullptr;
}

// ---- the driver's side of a capture ----

OSStatus PulseAudio::Impl::planCaptureLocked(const AggregateDeviceDescription& description,
                                             CapturePlan& plan) const {
  const pa::DeviceEntry* main = world.sinkByName(description.mainSubDevice);
  if (main == nullptr) return status::badDevice;
  plan.rate = main->rate > 0 ? main->rate : 48000.0;
  plan.outputMonitor = main->monitorSource;
  return status::ok;
}

OSStatus PulseAudio::Impl::startCaptureLocked(const CapturePlan& plan,
                                              std::shared_ptr<void>& started) {
  if (context == nullptr) return status::notRunning;
  auto capture = std::make_shared<PulseCapture>();
  capture->impl = this;
  capture->aggregate = plan.aggregate;
  capture->block = plan.block;
  capture->generation = plan.generation;
  capture->rate = plan.rate;
  capture->micSources = plan.micSources;
  capture->hasTap = plan.hasTap;
  capture->tapExclusive = plan.tapExclusive;
  capture->tapProcesses = plan.tapProcesses;
  capture->clockMonitor = plan.outputMonitor;
  const OSStatus result = startCapture(capture);
  if (result == status::ok) started = capture;
  return result;
}

// Cycles run on the loop's thread: from there nothing can be torn down.
bool PulseAudio::Impl::insideCapture() const {
  return insideBlock || pa_threaded_mainloop_in_thread(loop) != 0;
}

// Cycles run under the loop's lock: once it is taken for the teardown, none
// is running.
void PulseAudio::Impl::silenceCapture(const std::shared_ptr<void>& capture, bool) {
  static_cast<PulseCapture*>(capture.get())->active.store(false);
}

// What the streams still hold was heard before the stop: it goes into the
// recording first.
void PulseAudio::Impl::stopCaptureLocked(const std::shared_ptr<void>& capture) {
  auto& c = *static_cast<PulseCapture*>(capture.get());
  if (c.timer != nullptr && liveGeneration.load() == c.generation) flushHeld(c);
  stopCapture(c);
}

// ---- the streams ----

OSStatus PulseAudio::Impl::startCapture(const std::shared_ptr<PulseCapture>& capture) {
  PulseCapture& c = *capture;
  c.context = context;
  pa_context_ref(c.context);
  c.micStorage.assign(c.micSources.size() * PulseCapture::maxFrames, 0.0f);
  c.tapStorage.assign(2 * PulseCapture::maxFrames, 0.0f);
  c.scratch.assign(2 * PulseCapture::maxFrames, 0.0f);
  c.buffers.assign(c.micSources.size() + (c.hasTap ? 1 : 0), AudioBuffer{});
  c.micRemakes.assign(c.micSources.size(), RemakeSchedule{});
  for (std::size_t i = 0; i < c.micSources.size(); ++i) {
    c.mics.push_back(makeFeed(c, c.micSources[i], 1, pa::kNone));
    c.micRemakes[i].made(monotonicSeconds(), {});
  }
  if (!c.clockMonitor.empty()) {
    c.clock = recordStream(c, c.clockMonitor, 2, pa::kNone, forTiming, onClockRead, nullptr);
  }
  c.active.store(true);
  // The first cycle's frames come after what the capture before held, not
  // over it: a file keeps one frame for each moment.
  c.lastTickNanos = std::max(monotonicNanos(), heldPlacedUntil);
  c.stampedNanos = c.lastTickNanos;
  reconcile(c);
  c.timer = pa_context_rttime_new(c.context, pa_rtclock_now() + cycleUsec, onCycle, &c);
  if (c.timer == nullptr) {
    stopCapture(c);
    return status::unspecified;
  }
  return status::ok;
}

void PulseAudio::Impl::stopCapture(PulseCapture& c) {
  c.active.store(false);
  if (c.timer != nullptr) {
    api->time_free(c.timer);
    c.timer = nullptr;
  }
  for (auto& mic : c.mics) {
    if (mic) destroyFeed(*mic);
  }
  c.mics.clear();
  releasePulseStream(c.clock);
  for (auto& [sinkInput, feed] : c.taps) destroyFeed(*feed);
  c.taps.clear();
  c.retiring.clear();
  if (c.context != nullptr) {
    pa_context_unref(c.context);
    c.context = nullptr;
  }
}

void PulseAudio::Impl::reconcile() {
  processesChanged.tell();
  for (const auto& capture : runningCaptures()) {
    reconcile(*static_cast<PulseCapture*>(capture.get()));
  }
}

// Makes a monitor stream for each sink input the tap takes that has none,
// and lets go of those whose input went away or moved to another sink.
// Inputs that start after the capture join here, from the server's events.
// A microphone whose stream failed (its source went: unplugged, or its card
// switched profiles) is recorded again once a source of its name is back.
// A stream let go of is heard until what it held is out; one that keeps
// failing on a source that stays is made again ever more seldom.
void PulseAudio::Impl::reconcile(PulseCapture& c) {
  // Streams of a server that went away stay silent until stopped; the new
  // server's objects are none of this capture's business.
  if (!c.active.load() || c.context != context || c.generation != generation) return;
  struct Wanted {
    std::uint32_t sink;
    std::string monitor;
    RemakeSchedule::Source source;
  };
  std::map<std::uint32_t, Wanted> wanted;
  std::vector<std::string> refused;
  std::vector<std::optional<RemakeSchedule::Source>> micSource(c.mics.size());
  {
    std::lock_guard lock(mutex);
    if (!connected) return;
    for (std::size_t i = 0; i < c.mics.size(); ++i) {
      if (const pa::DeviceEntry* source = world.sourceByName(c.micSources[i])) {
        micSource[i] = remakeSource(source);
      }
    }
    const std::set<std::string> keys =
        c.hasTap ? world.tapKeys(c.tapProcesses,
                                 [&](const pa::ProcessClaim& claim) {
                                   return claimChecks.proven(claim, &refused);
                                 })
                 : std::set<std::string>{};
    for (const pa::StreamEntry* input : world.tappedInputs(keys, c.tapExclusive)) {
      auto sink = world.sinks.find(input->device);
      if (sink == world.sinks.end() || sink->second.monitorSource.empty()) continue;
      wanted[input->index] = {input->device, sink->second.monitorSource,
                              remakeSource(world.sourceByName(sink->second.monitorSource))};
    }
  }
  const double now = monotonicSeconds();
  auto failed = [&](RemakeSchedule& schedule, const std::string& source) {
    if (schedule.failed(now) && log) {
      log("звук: запись из " + source +
          " обрывается сразу после каждого открытия, хотя источник на месте; "
          "открываем её снова всё реже, пока источник не сменится");
    }
  };
  auto counted = [&](PulseFeed& feed, RemakeSchedule& schedule, const std::string& source) {
    if (!feed.failed || feed.failureCounted) return;
    feed.failureCounted = true;
    failed(schedule, source);
  };
  if (log) {
    for (const auto& line : refused) log(line);
  }
  for (std::size_t i = 0; i < c.mics.size(); ++i) {
    RemakeSchedule& schedule = c.micRemakes[i];
    if (c.mics[i]) counted(*c.mics[i], schedule, c.micSources[i]);
    if ((c.mics[i] && !c.mics[i]->failed) || !micSource[i] || !schedule.due(now, *micSource[i])) {
      continue;
    }
    retireFeed(c, std::move(c.mics[i]), i);
    c.mics[i] = makeFeed(c, c.micSources[i], 1, pa::kNone);
    schedule.made(now, *micSource[i]);
    if (!c.mics[i]) failed(schedule, c.micSources[i]);
  }
  for (auto it = c.taps.begin(); it != c.taps.end();) {
    auto want = wanted.find(it->first);
    PulseFeed& feed = *it->second;
    counted(feed, c.tapRemakes[it->first], want != wanted.end() ? want->second.monitor : "");
    if (feed.failed || want == wanted.end() || want->second.sink != feed.sink) {
      retireFeed(c, std::move(it->second), c.mics.size());
      it = c.taps.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(c.tapRemakes, [&](const auto& entry) { return !wanted.contains(entry.first); });
  for (const auto& [sinkInput, want] : wanted) {
    if (c.taps.contains(sinkInput)) continue;
    RemakeSchedule& schedule = c.tapRemakes[sinkInput];
    if (!schedule.due(now, want.source)) continue;
    auto feed = makeFeed(c, want.monitor, 2, sinkInput);
    schedule.made(now, want.source);
    if (!feed) {
      failed(schedule, want.monitor);
      continue;
    }
    feed->sink = want.sink;
    c.taps[sinkInput] = std::move(feed);
  }
  // A stream waiting out a pause is tried again when it ends, whether or
  // not the server says anything meanwhile; a microphone whose source is
  // gone is tried when the server lists it again, not on every cycle.
  c.remakeAt.reset();
  auto waits = [&](const RemakeSchedule& schedule, bool sourceListed) {
    if (const auto at = schedule.lookAgainAt(sourceListed)) {
      c.remakeAt = std::min(c.remakeAt.value_or(*at), *at);
    }
  };
  for (std::size_t i = 0; i < c.mics.size(); ++i) {
    if (!c.mics[i] || c.mics[i]->failed) waits(c.micRemakes[i], micSource[i].has_value());
  }
  // An input is wanted only while its sink is listed.
  for (const auto& [sinkInput, schedule] : c.tapRemakes) {
    if (!c.taps.contains(sinkInput)) waits(schedule, true);
  }
}

}  // namespace quorbel::platform
