// Process taps, private aggregates and IO blocks of the PulseAudio backend:
// per started aggregate, a record stream from each microphone and a monitor
// stream of each tapped sink input, drained by a timer into IO cycles. A
// monitor stream of a sink input hears that input alone and leaves it where
// it plays, as loud as it plays.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/audio/pulse/pulse_impl.h"

namespace quorbel::platform {

namespace {

thread_local bool insideBlock = false;

constexpr pa_usec_t cycleUsec = 20'000;
// A record stream may deliver late or in bursts (a source that posts a
// third of a second at once), so each keeps a cushion of frames before its
// first cycle and again after it ran dry. Frames that stay beyond twice the
// cushion through a whole window are latency it ran ahead by; those go, so
// that its side is not late for good.
constexpr double cushionSec = 0.08;
constexpr std::uint32_t cyclesPerWindow = 100;  // two seconds

std::uint64_t monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

void onRead(pa_stream* stream, std::size_t, void* data) {
  auto& feed = *static_cast<PulseFeed*>(data);
  const void* bytes = nullptr;
  std::size_t size = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
    const std::size_t frames = size / (sizeof(float) * feed.fifo.channels());
    // A hole in the stream is silence of its length.
    feed.fifo.push(static_cast<const float*>(bytes), frames);
    pa_stream_drop(stream);
  }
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

void destroyFeed(PulseFeed& feed) {
  if (feed.stream == nullptr) return;
  pa_stream_set_read_callback(feed.stream, nullptr, nullptr);
  pa_stream_set_state_callback(feed.stream, nullptr, nullptr);
  if (pa_stream_get_state(feed.stream) == PA_STREAM_READY ||
      pa_stream_get_state(feed.stream) == PA_STREAM_CREATING) {
    pa_stream_disconnect(feed.stream);
  }
  pa_stream_unref(feed.stream);
  feed.stream = nullptr;
}

// A record stream of float frames at `rate` from `device`; with a sink
// input, only what that input plays.
std::unique_ptr<PulseFeed> makeFeed(PulseCapture& c, const std::string& device,
                                    std::uint32_t channels, std::uint32_t sinkInput) {
  auto feed = std::make_unique<PulseFeed>(static_cast<std::size_t>(c.rate * 2), channels);
  feed->capture = &c;
  feed->sinkInput = sinkInput;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(c.rate),
                            static_cast<std::uint8_t>(channels)};
  pa_channel_map map{};
  pa_channel_map_init_auto(&map, channels, PA_CHANNEL_MAP_DEFAULT);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "quorbel-capture");
  feed->stream = pa_stream_new_with_proplist(c.context, "quorbel-capture", &spec, &map, props);
  pa_proplist_free(props);
  if (feed->stream == nullptr) return nullptr;
  if (sinkInput != pa::kNone) pa_stream_set_monitor_stream(feed->stream, sinkInput);
  pa_stream_set_read_callback(feed->stream, onRead, feed.get());
  pa_stream_set_state_callback(feed->stream, onStreamState, feed.get());
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(c.rate * cycleUsec / 1e6) * channels * sizeof(float);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  // Ours stays where we put it: the server never moves it to follow a
  // default of its own choosing.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(feed->stream, device.c_str(), &attr, flags) < 0) {
    destroyFeed(*feed);
    return nullptr;
  }
  return feed;
}

// `frames` frames of a feed into `out`: silence while its cushion builds.
void take(PulseFeed& feed, float* out, std::size_t frames, double rate) {
  const auto cushion = static_cast<std::size_t>(rate * cushionSec);
  if (!feed.primed) {
    if (feed.fifo.frames() < cushion + frames) {
      std::fill(out, out + frames * feed.fifo.channels(), 0.0f);
      return;
    }
    feed.primed = true;
    feed.windowLow = SIZE_MAX;
    feed.windowCycles = 0;
  }
  if (feed.fifo.pop(out, frames) < frames) {
    feed.primed = false;
    return;
  }
  feed.windowLow = std::min(feed.windowLow, feed.fifo.frames());
  if (++feed.windowCycles < cyclesPerWindow) return;
  if (feed.windowLow > 2 * cushion) feed.fifo.drop(feed.windowLow - cushion);
  feed.windowLow = SIZE_MAX;
  feed.windowCycles = 0;
}

void deliver(PulseCapture& c) {
  const std::uint64_t now = monotonicNanos();
  const auto due = static_cast<std::uint64_t>(static_cast<double>(now - c.startNanos) * c.rate / 1e9);
  if (due <= c.emitted) return;
  // After a long stall (a suspended machine) the cycle starts again from now.
  if (due - c.emitted > PulseCapture::maxFrames) c.emitted = due - PulseCapture::maxFrames;
  const auto frames = static_cast<std::uint32_t>(due - c.emitted);
  const auto bytes = static_cast<std::uint32_t>(frames * sizeof(float));
  std::size_t index = 0;
  for (auto& mic : c.mics) {
    float* out = c.micStorage.data() + index * PulseCapture::maxFrames;
    if (mic) {
      take(*mic, out, frames, c.rate);
    } else {
      std::fill(out, out + frames, 0.0f);
    }
    c.buffers[index] = AudioBuffer{1, bytes, out};
    ++index;
  }
  if (c.hasTap) {
    float* mix = c.tapStorage.data();
    std::fill(mix, mix + 2 * frames, 0.0f);
    for (auto& [sinkInput, feed] : c.taps) {
      take(*feed, c.scratch.data(), frames, c.rate);
      for (std::size_t i = 0; i < 2 * frames; ++i) mix[i] += c.scratch[i];
    }
    c.buffers[index] = AudioBuffer{2, bytes * 2, mix};
  }
  AudioBufferList list{static_cast<std::uint32_t>(c.buffers.size()), c.buffers.data()};
  AudioTimeStamp inputTime;
  inputTime.sampleTime = static_cast<double>(c.emitted);
  inputTime.hostTime =
      c.startNanos + static_cast<std::uint64_t>(static_cast<double>(c.emitted) / c.rate * 1e9);
  inputTime.flags = kTimeStampHostTimeValid | kTimeStampSampleTimeValid;
  AudioTimeStamp stamp = inputTime;
  stamp.sampleTime += frames;
  stamp.hostTime += static_cast<std::uint64_t>(frames / c.rate * 1e9);
  c.emitted += frames;
  insideBlock = true;
  (*c.block)(stamp, list, inputTime);
  insideBlock = false;
}

void onCycle(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
  auto& c = *static_cast<PulseCapture*>(data);
  // A server that went away delivers nothing more to this capture.
  if (!c.active.load() || c.impl->liveGeneration.load() != c.generation) return;
  if (c.needsReconcile) {
    c.needsReconcile = false;
    c.impl->reconcile(c);
  }
  deliver(c);
  if (!c.active.load()) return;
  (void)api;
  pa_context_rttime_restart(c.context, event, pa_rtclock_now() + cycleUsec);
}

}  // namespace

// ---- the driver's side of a capture ----

OSStatus PulseAudio::Impl::planCaptureLocked(const AggregateDeviceDescription& description,
                                             CapturePlan& plan) const {
  const pa::DeviceEntry* main = world.sinkByName(description.mainSubDevice);
  if (main == nullptr) return status::badDevice;
  plan.rate = main->rate > 0 ? main->rate : 48000.0;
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

// ---- the streams ----

OSStatus PulseAudio::Impl::startCapture(const std::shared_ptr<PulseCapture>& capture) {
  PulseCapture& c = *capture;
  c.context = context;
  pa_context_ref(c.context);
  c.micStorage.assign(c.micSources.size() * PulseCapture::maxFrames, 0.0f);
  c.tapStorage.assign(2 * PulseCapture::maxFrames, 0.0f);
  c.scratch.assign(2 * PulseCapture::maxFrames, 0.0f);
  c.buffers.assign(c.micSources.size() + (c.hasTap ? 1 : 0), AudioBuffer{});
  for (const auto& source : c.micSources) c.mics.push_back(makeFeed(c, source, 1, pa::kNone));
  c.active.store(true);
  c.startNanos = monotonicNanos();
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
  for (auto& [sinkInput, feed] : c.taps) destroyFeed(*feed);
  c.taps.clear();
  if (c.context != nullptr) {
    pa_context_unref(c.context);
    c.context = nullptr;
  }
}

void PulseAudio::Impl::reconcile() {
  for (const auto& capture : runningCaptures()) {
    reconcile(*static_cast<PulseCapture*>(capture.get()));
  }
}

// Makes a monitor stream for each sink input the tap takes that has none,
// and lets go of those whose input went away or moved to another sink.
// Inputs that start after the capture join here, from the server's events.
// A microphone whose stream failed (its source went: unplugged, or its card
// switched profiles) is recorded again once a source of its name is back.
void PulseAudio::Impl::reconcile(PulseCapture& c) {
  // Streams of a server that went away stay silent until stopped; the new
  // server's objects are none of this capture's business.
  if (!c.active.load() || c.context != context || c.generation != generation) return;
  struct Wanted {
    std::uint32_t sink;
    std::string monitor;
  };
  std::map<std::uint32_t, Wanted> wanted;
  std::vector<std::string> refused;
  std::vector<bool> micBack(c.mics.size(), false);
  {
    std::lock_guard lock(mutex);
    if (!connected) return;
    for (std::size_t i = 0; i < c.mics.size(); ++i) {
      micBack[i] = (!c.mics[i] || c.mics[i]->failed) &&
                   world.sourceByName(c.micSources[i]) != nullptr;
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
      wanted[input->index] = {input->device, sink->second.monitorSource};
    }
  }
  if (log) {
    for (const auto& line : refused) log(line);
  }
  for (std::size_t i = 0; i < c.mics.size(); ++i) {
    if (!micBack[i]) continue;
    if (c.mics[i]) destroyFeed(*c.mics[i]);
    c.mics[i] = makeFeed(c, c.micSources[i], 1, pa::kNone);
  }
  for (auto it = c.taps.begin(); it != c.taps.end();) {
    auto want = wanted.find(it->first);
    if (it->second->failed || want == wanted.end() || want->second.sink != it->second->sink) {
      destroyFeed(*it->second);
      it = c.taps.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [sinkInput, want] : wanted) {
    if (c.taps.contains(sinkInput)) continue;
    auto feed = makeFeed(c, want.monitor, 2, sinkInput);
    if (!feed) continue;
    feed->sink = want.sink;
    c.taps[sinkInput] = std::move(feed);
  }
}

}  // namespace quorbel::platform
