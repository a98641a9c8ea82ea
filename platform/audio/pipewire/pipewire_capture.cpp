// Process taps, private aggregates and IO blocks of the PipeWire backend: a
// filter per started aggregate, fed by links we make from the microphone's
// port and from the tapped processes' playback ports. The user's own links
// are never touched, so what they hear and where it plays stays as it is.
#include <time.h>

#include <algorithm>
#include <thread>

#include "platform/audio/pipewire/pipewire_impl.h"

namespace quorbel::platform {

namespace {

thread_local bool insideBlock = false;

enum class Side { left, right, both };

// Which side of the stereo tap a playback channel feeds.
Side sideOf(const std::string& channel) {
  static const std::set<std::string> left{"FL", "SL", "RL", "FLC", "RLC", "TFL", "TRL", "FLW"};
  static const std::set<std::string> right{"FR", "SR", "RR", "FRC", "RRC", "TFR", "TRR", "FRW"};
  if (left.contains(channel)) return Side::left;
  if (right.contains(channel)) return Side::right;
  return Side::both;
}

double rateOf(const spa_io_position& position) {
  return position.clock.rate.denom != 0
             ? static_cast<double>(position.clock.rate.denom) /
                   std::max<std::uint32_t>(1, position.clock.rate.num)
             : 48000.0;
}

// The cycles the graph ran without us, as silence on every buffer, before
// the cycle we were run for: the recording keeps wall time, both sides
// together. No allocation: the zeros are there from the start.
void deliverMissed(Capture& c, const GraphCycle& cycle, double rate) {
  std::uint64_t missed = c.timeline.missedBefore(cycle);
  if (missed == 0) return;
  auto at = static_cast<double>(cycle.nsec) - static_cast<double>(missed) / rate * 1e9;
  while (missed > 0) {
    const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(missed, Capture::maxFrames));
    const auto bytes = static_cast<std::uint32_t>(frames * sizeof(float));
    for (AudioBuffer& buffer : c.buffers) {
      buffer.data = c.zeros.data();
      buffer.dataByteSize = bytes * buffer.numberChannels;
    }
    AudioBufferList list{static_cast<std::uint32_t>(c.buffers.size()), c.buffers.data()};
    AudioTimeStamp inputTime;
    inputTime.hostTime = static_cast<std::uint64_t>(at);
    inputTime.sampleTime = c.sampleTime;
    inputTime.flags = kTimeStampHostTimeValid | kTimeStampSampleTimeValid;
    AudioTimeStamp now = inputTime;
    at += frames / rate * 1e9;
    now.hostTime = static_cast<std::uint64_t>(at);
    now.sampleTime += frames;
    c.sampleTime += frames;
    (*c.block)(now, list, inputTime);
    missed -= frames;
  }
}

void deliver(Capture& c, spa_io_position* position) {
  if (position == nullptr) return;
  std::uint32_t frames = static_cast<std::uint32_t>(position->clock.duration);
  if (frames == 0) return;
  const GraphCycle cycle{position->clock.nsec, position->clock.duration, position->clock.rate.num,
                         position->clock.rate.denom};
  if (c.timeline.repeats(cycle)) {
    // Taken off the ports all the same, so that no buffer waits there to be
    // read as a later cycle's.
    for (void* port : c.micPorts) pw_filter_get_dsp_buffer(port, frames);
    if (c.hasTap) {
      pw_filter_get_dsp_buffer(c.tapPorts[0], frames);
      pw_filter_get_dsp_buffer(c.tapPorts[1], frames);
    }
    return;
  }
  deliverMissed(c, cycle, rateOf(*position));
  frames = std::min(frames, Capture::maxFrames);
  const auto bytes = static_cast<std::uint32_t>(frames * sizeof(float));
  std::size_t index = 0;
  for (void* port : c.micPorts) {
    auto* data = static_cast<float*>(pw_filter_get_dsp_buffer(port, frames));
    AudioBuffer& buffer = c.buffers[index++];
    buffer.data = data != nullptr ? data : c.zeros.data();
    buffer.dataByteSize = bytes;
  }
  if (c.hasTap) {
    const auto* left = static_cast<const float*>(pw_filter_get_dsp_buffer(c.tapPorts[0], frames));
    const auto* right = static_cast<const float*>(pw_filter_get_dsp_buffer(c.tapPorts[1], frames));
    float* out = c.tapStorage.data();
    for (std::uint32_t i = 0; i < frames; ++i) {
      out[2 * i] = left != nullptr ? left[i] : 0.0f;
      out[2 * i + 1] = right != nullptr ? right[i] : 0.0f;
    }
    AudioBuffer& buffer = c.buffers[index];
    buffer.data = out;
    buffer.dataByteSize = bytes * 2;
  }
  AudioBufferList list{static_cast<std::uint32_t>(c.buffers.size()), c.buffers.data()};
  // The cycle's own monotonic time: the position's sample count jumps when
  // the driver changes, this does not.
  AudioTimeStamp inputTime;
  inputTime.hostTime = position->clock.nsec;
  inputTime.sampleTime = c.sampleTime;
  inputTime.flags = kTimeStampHostTimeValid | kTimeStampSampleTimeValid;
  AudioTimeStamp now = inputTime;
  const double rate = rateOf(*position);
  now.hostTime += static_cast<std::uint64_t>(frames / rate * 1e9);
  now.sampleTime += frames;
  c.sampleTime += frames;
  (*c.block)(now, list, inputTime);
  c.impl->noteLateness(position->clock.nsec);
}

void onProcess(void* data, spa_io_position* position) {
  auto& c = *static_cast<Capture*>(data);
  c.busy.fetch_add(1);
  if (c.active.load()) {
    insideBlock = true;
    deliver(c, position);
    insideBlock = false;
  }
  c.busy.fetch_sub(1);
}

void onFilterState(void* data, pw_filter_state, pw_filter_state state, const char*) {
  auto& c = *static_cast<Capture*>(data);
  // Our ports exist once the filter is paused or streaming: link them.
  if (state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING) c.impl->reconcile(c);
}

const pw_filter_events filterEvents = [] {
  pw_filter_events e{};
  e.version = PW_VERSION_FILTER_EVENTS;
  e.state_changed = onFilterState;
  e.process = onProcess;
  return e;
}();

void* addPort(pw_filter* filter, const std::string& name, const char* channel) {
  pw_properties* props = pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio",
                                           PW_KEY_PORT_NAME, name.c_str(), PW_KEY_AUDIO_CHANNEL,
                                           channel, nullptr);
  return pw_filter_add_port(filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0, props,
                            nullptr, 0);
}

}  // namespace

// ---- the driver's side of a capture ----

OSStatus PipeWireAudio::Impl::startCaptureLocked(const CapturePlan& plan,
                                                 std::shared_ptr<void>& started) {
  if (core == nullptr) return status::notRunning;
  auto capture = std::make_shared<Capture>();
  static_cast<CapturePlan&>(*capture) = plan;
  capture->impl = this;
  const OSStatus result = startCapture(capture);
  if (result == status::ok) started = capture;
  return result;
}

bool PipeWireAudio::Impl::insideCapture() const { return insideBlock; }

void PipeWireAudio::Impl::silenceCapture(const std::shared_ptr<void>& capture, bool inside) {
  auto& c = *static_cast<Capture*>(capture.get());
  c.active.store(false);
  // The filter's realtime thread may be in the block right now.
  if (!inside) {
    while (c.busy.load() != 0) std::this_thread::yield();
  }
}

// ---- the filter ----

OSStatus PipeWireAudio::Impl::startCapture(const std::shared_ptr<Capture>& capture) {
  Capture& c = *capture;
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
      "Stream/Input/Audio", PW_KEY_NODE_NAME,
      "quorbel-capture", PW_KEY_NODE_DESCRIPTION, "quorbel-capture", PW_KEY_NODE_ALWAYS_PROCESS,
      "true", PW_KEY_NODE_WANT_DRIVER, "true", PW_KEY_NODE_AUTOCONNECT, "false", nullptr);
  c.filter = pw_filter_new(core, "quorbel-capture", props);
  if (c.filter == nullptr) return status::unspecified;
  c.core = core;
  useCore(core);
  pw_filter_add_listener(c.filter, &c.filterHook, &filterEvents, &c);
  for (std::size_t i = 0; i < c.micSources.size(); ++i) {
    c.micPortNames.push_back("mic_" + std::to_string(i));
    c.micPorts.push_back(addPort(c.filter, c.micPortNames.back(), "MONO"));
  }
  if (c.hasTap) {
    c.tapPorts[0] = addPort(c.filter, "tap_FL", "FL");
    c.tapPorts[1] = addPort(c.filter, "tap_FR", "FR");
  }
  // Enough for the tap's two channels of a whole cycle of silence.
  c.zeros.assign(static_cast<std::size_t>(Capture::maxFrames) * 2, 0.0f);
  c.tapStorage.assign(static_cast<std::size_t>(Capture::maxFrames) * 2, 0.0f);
  c.buffers.assign(c.micPorts.size(), AudioBuffer{1, 0, nullptr});
  if (c.hasTap) c.buffers.push_back(AudioBuffer{2, 0, nullptr});
  c.active.store(true);
  if (pw_filter_connect(c.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
    c.active.store(false);
    stopCapture(c);
    return status::unspecified;
  }
  return status::ok;
}

void PipeWireAudio::Impl::stopCapture(Capture& c) {
  c.active.store(false);
  for (auto& [ports, proxy] : c.links) pw_proxy_destroy(proxy);
  c.links.clear();
  if (c.filter != nullptr) {
    spa_hook_remove(&c.filterHook);
    pw_filter_destroy(c.filter);
    c.filter = nullptr;
    releaseCore(c.core);
    c.core = nullptr;
  }
  c.micPorts.clear();
  c.tapPorts[0] = c.tapPorts[1] = nullptr;
}

void PipeWireAudio::Impl::reconcile() {
  for (const auto& capture : runningCaptures()) reconcile(*static_cast<Capture*>(capture.get()));
}

// Makes the links the capture's plan asks for that do not exist yet, and
// forgets those whose ports went away. Streams that start after the capture
// are linked here, from the registry's events.
void PipeWireAudio::Impl::reconcile(Capture& c) {
  // A filter of a daemon that went away stays silent until it is stopped;
  // the new daemon's objects are none of its business.
  if (c.filter == nullptr || core == nullptr || c.core != core) return;
  const std::uint32_t ourNode = pw_filter_get_node_id(c.filter);
  if (ourNode == SPA_ID_INVALID) return;

  std::set<std::pair<std::uint32_t, std::uint32_t>> wanted;
  std::vector<std::string> refused;
  {
    std::lock_guard lock(mutex);
    if (!connected) return;
    auto ourPort = [&](const std::string& name) -> std::uint32_t {
      for (const auto& [id, port] : graph.ports) {
        if (port.node == ourNode && !port.output && port.name == name) return id;
      }
      return 0;
    };
    for (std::size_t i = 0; i < c.micSources.size(); ++i) {
      const pw::NodeEntry* source = graph.deviceByName(c.micSources[i]);
      const std::uint32_t in = ourPort(c.micPortNames[i]);
      if (source == nullptr || in == 0) continue;
      // One mono buffer per microphone: its first channel.
      const auto outs = graph.outputPorts(source->id);
      if (!outs.empty()) wanted.insert({outs.front()->id, in});
    }
    if (c.hasTap) {
      const std::uint32_t left = ourPort("tap_FL");
      const std::uint32_t right = ourPort("tap_FR");
      // A process's playback may come through connections other than the
      // one that holds the microphone.
      const std::set<std::string> keys = graph.tapKeys(
          c.tapProcesses,
          [&](const pw::ProcessClaim& claim) { return claimChecks.proven(claim, &refused); });
      for (const auto& [id, node] : graph.nodes) {
        if (graph.streamKind(node) != pw::StreamKind::playback) continue;
        const bool listed = keys.contains(graph.processKey(node));
        if (listed == c.tapExclusive) continue;
        for (const pw::PortEntry* port : graph.outputPorts(node.id)) {
          const Side side = sideOf(port->channel);
          if (side != Side::right && left != 0) wanted.insert({port->id, left});
          if (side != Side::left && right != 0) wanted.insert({port->id, right});
        }
      }
    }
  }
  if (log) {
    for (const auto& line : refused) log(line);
  }

  for (auto it = c.links.begin(); it != c.links.end();) {
    if (!wanted.contains(it->first)) {
      pw_proxy_destroy(it->second);
      it = c.links.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& pair : wanted) {
    if (c.links.contains(pair)) continue;
    std::uint32_t outNode = 0;
    {
      std::lock_guard lock(mutex);
      auto port = graph.ports.find(pair.first);
      if (port == graph.ports.end()) continue;
      outNode = port->second.node;
    }
    const std::string outNodeText = std::to_string(outNode);
    const std::string outPortText = std::to_string(pair.first);
    const std::string inNodeText = std::to_string(ourNode);
    const std::string inPortText = std::to_string(pair.second);
    pw_properties* props = pw_properties_new(
        PW_KEY_LINK_OUTPUT_NODE, outNodeText.c_str(), PW_KEY_LINK_OUTPUT_PORT, outPortText.c_str(),
        PW_KEY_LINK_INPUT_NODE, inNodeText.c_str(), PW_KEY_LINK_INPUT_PORT, inPortText.c_str(),
        PW_KEY_OBJECT_LINGER, "false", nullptr);
    auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
        core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    if (proxy != nullptr) c.links[pair] = proxy;
  }
}

}  // namespace quorbel::platform
