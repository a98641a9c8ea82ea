// Process taps, private aggregates and IO blocks of the PulseAudio backend:
// per started aggregate, a record stream from each microphone and a monitor
// stream of each tapped sink input, drained by a timer into IO cycles. A
// monitor stream of a sink input hears that input alone and leaves it where
// it plays, as loud as it plays.
//
// Which frames each cycle holds, and when, is the capture's timing's
// (capture_timing.h): this file only tells it what the server does, and
// hands the IO block what it gives out.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "platform/audio/pulse/pulse_impl.h"

namespace quorbel::platform {

namespace {

thread_local bool insideBlock = false;

constexpr pa_usec_t cycleUsec = 20'000;
constexpr std::uint64_t continueAfterLossNanos = 30'000'000'000;

std::uint64_t monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

double monotonicSeconds() { return static_cast<double>(monotonicNanos()) / 1e9; }

void onRead(pa_stream* stream, std::size_t, void* data) {
  auto& feed = *static_cast<PulseFeed*>(data);
  const std::uint64_t arrived = monotonicNanos();
  const void* bytes = nullptr;
  std::size_t size = 0;
  // Every call into libpulse asks the kernel for our pid (its check for a
  // fork), and a server hands a fragment over in many small pieces: an
  // empty peek, not another question, says there is nothing more.
  while (pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
    const std::size_t frames = size / (sizeof(float) * feed.channels);
    // A hole in the stream is silence of its length.
    feed.capture->timing->delivered(feed.id, static_cast<const float*>(bytes), frames, arrived);
    pa_stream_drop(stream);
  }
  if (feed.capture->stopping) pa_threaded_mainloop_signal(feed.capture->impl->loop, 0);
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
    PulseCapture& c = *feed.capture;
    feed.failed = true;
    c.timing->ended(feed.id);
    c.needsReconcile = true;
  }
}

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

// A microphone's feed for its buffer, or a tapped input's (channels 2).
std::unique_ptr<PulseFeed> makeFeed(PulseCapture& c, const std::string& device,
                                    std::uint32_t channels, std::uint32_t sinkInput,
                                    std::size_t buffer = 0) {
  auto feed = std::make_unique<PulseFeed>();
  feed->capture = &c;
  feed->channels = channels;
  feed->sinkInput = sinkInput;
  feed->stream = recordStream(c, device, channels, sinkInput, forFrames, onRead, feed.get());
  if (feed->stream == nullptr) return nullptr;
  // A microphone's sound is its slot's, a tapped input's its own, whatever
  // stream carries it.
  feed->id = sinkInput == pa::kNone ? c.timing->made(buffer, buffer)
                                    : c.timing->made(c.micSources.size(), (1ULL << 32) | sinkInput);
  pa_stream_set_state_callback(feed->stream, onStreamState, feed.get());
  return feed;
}

// The output's clock as its monitor's timing shows it, if it can be read.
std::optional<double> outputClock(PulseCapture& c) {
  pa_usec_t usec = 0;
  if (c.clock == nullptr || pa_stream_get_state(c.clock) != PA_STREAM_READY ||
      pa_stream_get_time(c.clock, &usec) < 0) {
    return std::nullopt;
  }
  return static_cast<double>(usec) / 1e6;
}

// The block, told it runs inside a cycle.
CaptureTiming::Emit emitTo(PulseCapture& c) {
  return [&c](const AudioTimeStamp& stamp, const AudioBufferList& list, const AudioTimeStamp& inputTime) {
    insideBlock = true;
    (*c.block)(stamp, list, inputTime);
    insideBlock = false;
  };
}

void onCycle(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
  auto& c = *static_cast<PulseCapture*>(data);
  if (c.stopping) {
    pa_threaded_mainloop_signal(c.impl->loop, 0);
    pa_context_rttime_restart(c.context, event, pa_rtclock_now() + cycleUsec);
    return;
  }
  // A server that went away delivers nothing more to this capture.
  if (!c.active.load() || c.impl->liveGeneration.load() != c.generation) return;
  if (c.needsReconcile || (c.remakeAt && monotonicSeconds() >= *c.remakeAt)) {
    c.needsReconcile = false;
    c.impl->reconcile(c);
  }
  const std::uint64_t now = monotonicNanos();
  c.timing->outputClock(now, outputClock(c));
  const bool behind = c.timing->cycle(now, emitTo(c));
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
  if (c.timer != nullptr) {
    const std::uint64_t stopAt = monotonicNanos();
    // A server that went delivers nothing more, but what its streams
    // brought before it went is ours, and goes out like any stop's.
    const bool live = liveGeneration.load() == c.generation;
    if (!live) lostCaptureAt = stopAt;
    // What the streams took in until the stop may not be ours yet (a source
    // that posts in blocks, a stream just made): the recording waits for
    // it, as long as their delay at most.
    if (live && pa_threaded_mainloop_in_thread(loop) == 0 && c.timing->awaitsAtStop(stopAt, stopAt)) {
      c.stopping = true;
      pa_context_rttime_restart(c.context, c.timer, pa_rtclock_now() + cycleUsec);
      // The cycles go on meanwhile: what the block hears has no pause.
      for (std::uint64_t now = monotonicNanos(); c.timing->awaitsAtStop(stopAt, now); now = monotonicNanos()) {
        c.timing->outputClock(now, outputClock(c));
        while (c.timing->cycle(now, emitTo(c))) {
        }
        pa_threaded_mainloop_wait(loop);
      }
      c.stopping = false;
    }
    c.timing->stop(stopAt, emitTo(c));
    heldPlacedUntil = c.timing->placedUntil();
    heldDelay = c.timing->sharedDelay();
  }
  stopCapture(c);
}

// ---- the streams ----

OSStatus PulseAudio::Impl::startCapture(const std::shared_ptr<PulseCapture>& capture) {
  PulseCapture& c = *capture;
  c.context = context;
  pa_context_ref(c.context);
  // The first cycle's frames come after what the capture before held, not
  // over it: a file keeps one frame for each moment.
  const std::uint64_t now = monotonicNanos();
  c.timing = std::make_unique<CaptureTiming>(
      c.rate, c.micSources.size(), c.hasTap, std::max(now, heldPlacedUntil),
      heldPlacedUntil > now ? std::max(heldDelay, CaptureTiming::delaySeconds) : CaptureTiming::delaySeconds, log);
  // The engine resumes a recording whose server went as soon as the call's
  // holder is back on the new one: within seconds of its return.
  if (lostCaptureAt && now - *lostCaptureAt < continueAfterLossNanos) c.timing->continuing();
  lostCaptureAt.reset();
  c.micRemakes.assign(c.micSources.size(), RemakeSchedule{});
  for (std::size_t i = 0; i < c.micSources.size(); ++i) {
    c.mics.push_back(makeFeed(c, c.micSources[i], 1, pa::kNone, i));
    c.micRemakes[i].made(monotonicSeconds(), {});
  }
  if (!c.clockMonitor.empty()) {
    c.clock = recordStream(c, c.clockMonitor, 2, pa::kNone, forTiming, onClockRead, nullptr);
  }
  c.active.store(true);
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
    if (mic) releasePulseStream(mic->stream);
  }
  c.mics.clear();
  releasePulseStream(c.clock);
  for (auto& [sinkInput, feed] : c.taps) releasePulseStream(feed->stream);
  c.taps.clear();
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
      // A monitor is its sink's: an input that moved is wanted on another
      // source, made at once whatever pause its last stream's end began.
      wanted[input->index] = {input->device, sink->second.monitorSource,
                              {input->device, std::hash<std::string>{}(sink->second.monitorSource)}};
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
    retireFeed(c, std::move(c.mics[i]));
    c.mics[i] = makeFeed(c, c.micSources[i], 1, pa::kNone, i);
    schedule.made(now, *micSource[i]);
    if (!c.mics[i]) failed(schedule, c.micSources[i]);
  }
  for (auto it = c.taps.begin(); it != c.taps.end();) {
    auto want = wanted.find(it->first);
    PulseFeed& feed = *it->second;
    counted(feed, c.tapRemakes[it->first], want != wanted.end() ? want->second.monitor : "");
    if (feed.failed || want == wanted.end() || want->second.sink != feed.sink) {
      retireFeed(c, std::move(it->second));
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
  // not the server says anything meanwhile.
  c.remakeAt.reset();
  auto waits = [&](const RemakeSchedule& schedule, bool listed) {
    if (const auto at = schedule.lookAgainAt(listed)) c.remakeAt = std::min(c.remakeAt.value_or(*at), *at);
  };
  // A microphone whose source is not listed waits for it to be: the
  // server's event of its coming runs this again.
  for (std::size_t i = 0; i < c.mics.size(); ++i) {
    if (!c.mics[i] || c.mics[i]->failed) waits(c.micRemakes[i], micSource[i].has_value());
  }
  for (const auto& [sinkInput, schedule] : c.tapRemakes) {
    if (!c.taps.contains(sinkInput)) waits(schedule, true);
  }
}

}  // namespace quorbel::platform
