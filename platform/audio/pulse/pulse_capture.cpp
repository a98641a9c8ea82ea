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
#include <functional>
#include <optional>
#include <thread>

#include "platform/audio/pulse/pulse_impl.h"

namespace quorbel::platform {

namespace {

thread_local bool insideBlock = false;

constexpr pa_usec_t cycleUsec = 20'000;
std::uint64_t monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

double monotonicSeconds() { return static_cast<double>(monotonicNanos()) / 1e9; }

// The backend's side of a feed made by makeFeed.
PulseStream& streamOf(CaptureFeed& feed) { return static_cast<PulseStream&>(*feed.stream); }

void onRead(pa_stream* stream, std::size_t, void* data) {
  auto& feed = *static_cast<CaptureFeed*>(data);
  const double arrived = static_cast<double>(monotonicNanos()) / 1e9;
  const void* bytes = nullptr;
  std::size_t size = 0;
  // Every call into libpulse asks the kernel for our pid (its check for a
  // fork), and a server hands a fragment over in many small pieces: an
  // empty peek, not another question, says there is nothing more.
  while (pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
    const std::size_t frames = size / (sizeof(float) * feed.follower.channels());
    // A hole in the stream is silence of its length.
    delivered(feed, static_cast<const float*>(bytes), frames, arrived);
    pa_stream_drop(stream);
  }

}

// The output's monitor is read for its timing only.
void onClockRead(pa_stream* stream, std::size_t, void*) {
  const void* bytes = nullptr;
  std::size_t size = 0;
  while (pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) pa_stream_drop(stream);
}

std::unique_ptr<CaptureFeed> makeFeed(PulseCapture& c, const std::string& device, std::uint32_t channels,
                                      std::uint32_t sinkInput, std::size_t buffer);

// A moved input's monitor is made again at once, on whatever sink the
// input plays now: the server knows, and names it to a monitor stream made
// with no device, as it does for a stock recorder. Asking first would cost
// a round trip to the server and back, a loaded machine's scheduling twice
// over, and what the input plays meanwhile is lost. The one it takes over
// from is retired: what it holds is heard first.
void followInput(PulseCapture& c, CaptureFeed& ended) {
  auto it = c.taps.find(ended.sinkInput);
  if (it == c.taps.end() || it->second.get() != &ended) return;
  auto successor = makeFeed(c, "", 2, ended.sinkInput, c.mics.size());
  if (!successor) return;
  streamOf(*successor).whereaboutsAsked = c.impl->askSinkInput(ended.sinkInput);
  retireFeed(c, std::move(it->second), c.mics.size());
  it->second = std::move(successor);
}

void onStreamState(pa_stream* stream, void* data) {
  auto& feed = *static_cast<CaptureFeed*>(data);
  PulseStream& ours = streamOf(feed);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) ours.ready = true;
  // A sink input that moves takes its monitor streams down with it: a new
  // one is made at once on whatever sink it plays now.
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    feed.failed = true;
    auto* c = static_cast<PulseCapture*>(feed.timing);
    if (c == nullptr) return;
    c->needsReconcile = true;
    if (!c->active.load() || c->context != c->impl->context || feed.sinkInput == pa::kNone) return;
    // One that never got going followed an input that went: what became
    // of it is for the server's word.
    if (ours.ready) {
      followInput(*c, feed);
    } else if (ours.whereaboutsAsked == 0) {
      ours.whereaboutsAsked = c->impl->askSinkInput(feed.sinkInput);
    }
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
// input, only what that input plays (with no device, on the sink it plays
// on).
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
  const char* on = device.empty() ? nullptr : device.c_str();
  if (pa_stream_connect_record(stream, on, &attr, flags) < 0) {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return nullptr;
  }
  return stream;
}

std::unique_ptr<CaptureFeed> makeFeed(PulseCapture& c, const std::string& device, std::uint32_t channels,
                                      std::uint32_t sinkInput, std::size_t buffer) {
  auto feed = newFeed(c, channels, sinkInput, buffer);
  auto ours = std::make_unique<PulseStream>();
  ours->stream = recordStream(c, device, channels, sinkInput, forFrames, onRead, feed.get());
  if (ours->stream == nullptr) return nullptr;
  pa_stream_set_state_callback(ours->stream, onStreamState, feed.get());
  feed->stream = std::move(ours);
  return feed;
}

// Reads how fast the output plays against the monotonic clock off its
// monitor's timing, for the cycles' pace.
void measurePace(PulseCapture& c, std::uint64_t now) {
  pa_usec_t usec = 0;
  if (c.clock == nullptr || pa_stream_get_state(c.clock) != PA_STREAM_READY ||
      pa_stream_get_time(c.clock, &usec) < 0) {
    paceCycles(c, now, std::nullopt);
    return;
  }
  paceCycles(c, now, static_cast<double>(usec) / 1e6);
}

// Hands the IO block the frames due on the output's clock, at most a
// catch-up step; true when more are due already.
bool deliver(PulseCapture& c) {
  const std::uint64_t now = monotonicNanos();
  if (now < c.lastTickNanos) return false;
  measurePace(c, now);
  insideBlock = true;
  const bool more = deliverCycle(c, now);
  insideBlock = false;
  return more;
}

// What the streams still hold when the capture stops was heard before the
// stop: it goes out in the last cycles instead of being dropped with the
// streams.
void flushAtStop(PulseCapture& c) {
  insideBlock = true;
  const HeldPlaced placed = flushHeld(c, monotonicNanos());
  insideBlock = false;
  if (placed.until != 0) {
    c.impl->heldPlacedUntil = placed.until;
    c.impl->heldDelay = placed.delay;
  }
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
  // Never where the server's word is handled: a moved input's new monitor
  // stream, asked for a moment before in the same round of the server's
  // messages, goes out to the server only once the loop comes round.
  keepSpareTap(c);
  (void)api;
  // Late: the rest once the loop has read what the server sent meanwhile.
  pa_context_rttime_restart(c.context, event, pa_rtclock_now() + (behind ? 1'000 : cycleUsec));
}

}  // namespace

PulseStream::~PulseStream() { releasePulseStream(stream); }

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

RemakeSchedule::Source remakeSource(const pa::DeviceEntry* source) {
  if (source == nullptr) return {};
  std::string shape = source->name + '\n' + source->description + '\n' + std::to_string(source->channels) + '\n' +
                      std::to_string(source->rate);
  for (const auto& [key, value] : source->props) shape += '\n' + key + '=' + value;
  return {source->index, std::hash<std::string>{}(shape)};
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
  capture->micBuffers = plan.micSources.size();
  capture->hasTap = plan.hasTap;
  capture->log = [this](const std::string& line) {
    if (log) log(line);
  };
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
  if (c.timer != nullptr && liveGeneration.load() == c.generation) flushAtStop(c);
  stopCapture(c);
}

// ---- the streams ----

OSStatus PulseAudio::Impl::startCapture(const std::shared_ptr<PulseCapture>& capture) {
  PulseCapture& c = *capture;
  c.context = context;
  pa_context_ref(c.context);
  c.micRemakes.assign(c.micSources.size(), RemakeSchedule{});
  startCycles(c, monotonicNanos(), heldPlacedUntil, heldDelay);
  for (std::size_t i = 0; i < c.micSources.size(); ++i) {
    c.mics.push_back(makeFeed(c, c.micSources[i], 1, pa::kNone, i));
    c.micRemakes[i].made(monotonicSeconds(), {});
  }
  if (!c.clockMonitor.empty()) {
    c.clock = recordStream(c, c.clockMonitor, 2, pa::kNone, forTiming, onClockRead, nullptr);
  }
  if (c.hasTap) c.spareTap = std::make_unique<CaptureFeed>(2, c.rate, c.startDelay);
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
  // Each feed lets go of its stream first.
  c.mics.clear();
  releasePulseStream(c.clock);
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
      // Each sink's monitor is a source of its own: an input moved to
      // another sink is made at once, whatever pause a failure on the sink
      // it left began.
      const pa::DeviceEntry* monitor = nullptr;
      for (const auto& [index, source] : world.sources) {
        if (source.monitorOf == input->device && source.name == sink->second.monitorSource) {
          monitor = &source;
        }
      }
      wanted[input->index] = {input->device, sink->second.monitorSource, remakeSource(monitor)};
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
  auto counted = [&](CaptureFeed& feed, RemakeSchedule& schedule, const std::string& source) {
    if (!feed.failed || streamOf(feed).failureCounted) return;
    streamOf(feed).failureCounted = true;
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
    c.mics[i] = makeFeed(c, c.micSources[i], 1, pa::kNone, i);
    schedule.made(now, *micSource[i]);
    if (!c.mics[i]) failed(schedule, c.micSources[i]);
  }
  for (auto it = c.taps.begin(); it != c.taps.end();) {
    auto want = wanted.find(it->first);
    CaptureFeed& feed = *it->second;
    PulseStream& ours = streamOf(feed);
    // One made following its input is on the sink the server listed it on
    // in its answer; until then, the listing may be of before the move.
    const bool answered = ours.whereaboutsAsked <= whereaboutsAnswered;
    if (ours.sink == pa::kNone && want != wanted.end() && answered) ours.sink = want->second.sink;
    const bool moved =
        want == wanted.end() || (ours.sink != pa::kNone && want->second.sink != ours.sink);
    // A monitor stream ends the moment its input starts to move, and the
    // server says where it went a moment later: until it does, the end is
    // no failure of the source, and the input is not followed to a sink it
    // already left. The answer comes before any cycle would, even when the
    // server's own event of the move is slower.
    if (feed.failed && !moved) {
      if (ours.whereaboutsAsked == 0) ours.whereaboutsAsked = askSinkInput(it->first);
      if (ours.whereaboutsAsked > whereaboutsAnswered) {
        ++it;
        continue;
      }
    }
    if (!moved) counted(feed, c.tapRemakes[it->first], want->second.monitor);
    if (feed.failed || moved) {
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
    auto feed = makeFeed(c, want.monitor, 2, sinkInput, c.mics.size());
    schedule.made(now, want.source);
    if (!feed) {
      failed(schedule, want.monitor);
      continue;
    }
    streamOf(*feed).sink = want.sink;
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
