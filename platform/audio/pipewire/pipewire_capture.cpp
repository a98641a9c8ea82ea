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
// the cycle handed out next: the recording keeps wall time, both sides
// together. No allocation: the zeros are there from the start.
void deliverMissed(Capture& c, const GraphCycle& cycle, double rate) {
  std::uint64_t missed = c.timeline.missedBefore(cycle);
  if (missed == 0) return;
  auto at = static_cast<double>(cycle.nsec) - static_cast<double>(missed) / rate * 1e9;
  c.impl->noteKept(static_cast<std::uint64_t>(at), missed, rate, !c.micPorts.empty(), c.hasTap);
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

// Hands out the waiting cycle: the halves that came, and silence for a half
// whose node was not run for it (its sources were late: what played of
// them there was nothing either).
void deliverPair(Capture& c) {
  const GraphCycle cycle = c.pair.cycle();
  const double rate = c.pairRate;
  const std::uint32_t frames = c.pairFrames;
  deliverMissed(c, cycle, rate);
  const auto bytes = static_cast<std::uint32_t>(frames * sizeof(float));
  const bool mic = c.pair.has(CyclePair::mic);
  const bool micKept = !mic && !c.micPorts.empty();
  const bool callKept = c.hasTap && !c.pair.has(CyclePair::tap);
  if (micKept || callKept) c.impl->noteKept(cycle.nsec, frames, rate, micKept, callKept);
  for (std::size_t i = 0; i < c.micPorts.size(); ++i) {
    AudioBuffer& buffer = c.buffers[i];
    buffer.data = mic ? c.micStorage.data() + i * Capture::maxFrames : c.zeros.data();
    buffer.dataByteSize = bytes;
  }
  if (c.hasTap) {
    AudioBuffer& buffer = c.buffers[c.micPorts.size()];
    buffer.data = c.pair.has(CyclePair::tap) ? c.tapStorage.data() : c.zeros.data();
    buffer.dataByteSize = bytes * 2;
  }
  c.pair.clear();
  AudioBufferList list{static_cast<std::uint32_t>(c.buffers.size()), c.buffers.data()};
  // The cycle's own monotonic time: the position's sample count jumps when
  // the driver changes, this does not.
  AudioTimeStamp inputTime;
  inputTime.hostTime = cycle.nsec;
  inputTime.sampleTime = c.sampleTime;
  inputTime.flags = kTimeStampHostTimeValid | kTimeStampSampleTimeValid;
  AudioTimeStamp now = inputTime;
  now.hostTime += static_cast<std::uint64_t>(frames / rate * 1e9);
  now.sampleTime += frames;
  c.sampleTime += frames;
  (*c.block)(now, list, inputTime);
  c.impl->noteLateness(cycle.nsec);
}

// This node's half of the cycle as its ports hand it out; false when no
// port had a buffer. A port hands out a buffer only for frames it was not
// handed before. The buffers are the sources' and are written again in a
// later cycle: copyHalf before the callback returns.
bool fetchHalf(Capture& c, CyclePair::Half half, std::uint32_t frames) {
  bool any = false;
  if (half == CyclePair::mic) {
    for (std::size_t i = 0; i < c.micPorts.size(); ++i) {
      c.micData[i] = static_cast<const float*>(pw_filter_get_dsp_buffer(c.micPorts[i], frames));
      any = any || c.micData[i] != nullptr;
    }
    return any;
  }
  for (int i = 0; i < 2; ++i) {
    c.tapData[i] = static_cast<const float*>(pw_filter_get_dsp_buffer(c.tapPorts[i], frames));
    any = any || c.tapData[i] != nullptr;
  }
  return any;
}

void copyHalf(Capture& c, CyclePair::Half half, std::uint32_t frames) {
  if (half == CyclePair::mic) {
    for (std::size_t i = 0; i < c.micPorts.size(); ++i) {
      const float* data = c.micData[i];
      float* out = c.micStorage.data() + i * Capture::maxFrames;
      if (data != nullptr) {
        std::copy(data, data + frames, out);
      } else {
        std::fill(out, out + frames, 0.0f);
      }
    }
    return;
  }
  const float* left = c.tapData[0];
  const float* right = c.tapData[1];
  float* out = c.tapStorage.data();
  for (std::uint32_t i = 0; i < frames; ++i) {
    out[2 * i] = left != nullptr ? left[i] : 0.0f;
    out[2 * i + 1] = right != nullptr ? right[i] : 0.0f;
  }
}

void deliver(CaptureNode& node, spa_io_position* position) {
  Capture& c = *node.capture;
  if (position == nullptr) return;
  std::uint32_t frames = static_cast<std::uint32_t>(position->clock.duration);
  if (frames == 0) return;
  GraphCycle cycle{position->clock.nsec, position->clock.duration, position->clock.rate.num,
                   position->clock.rate.denom};
  frames = std::min(frames, Capture::maxFrames);
  // Taken off the ports in any case, so that no buffer waits there to be
  // read as a later cycle's.
  const bool handed = fetchHalf(c, node.half, frames);
  if (node.timeline.repeats(cycle)) {
    // Run again for the cycle it was just run for. A thread back from a
    // stall is, and its ports have nothing new: its frames are in the
    // recording already. Frames handed out now are new ones: a driver that
    // took the graph over for a moment ran the sources once more, and
    // dropping them would lose a cycle of the call and of the microphone.
    if (!handed) return;
    cycle = node.timeline.runAgain(cycle);
  } else {
    node.timeline.missedBefore(cycle);
  }
  if (c.pair.supersededBy(cycle)) deliverPair(c);
  // Both halves of one cycle hold as many frames, on one driver; the other
  // half's count stands only for a cycle that has no half yet.
  const bool first = !c.pair.waiting();
  copyHalf(c, node.half, frames);
  if (first || frames < c.pairFrames) c.pairFrames = frames;
  if (first) c.pairRate = rateOf(*position);
  if (c.pair.keep(node.half, cycle)) deliverPair(c);
}

void onProcess(void* data, spa_io_position* position) {
  auto& node = *static_cast<CaptureNode*>(data);
  Capture& c = *node.capture;
  c.busy.fetch_add(1);
  if (c.active.load()) {
    insideBlock = true;
    deliver(node, position);
    insideBlock = false;
  }
  c.busy.fetch_sub(1);
}

void onFilterState(void* data, pw_filter_state, pw_filter_state state, const char*) {
  auto& c = *static_cast<CaptureNode*>(data)->capture;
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

// ---- the filters ----

namespace {

// `always`: run every cycle, linked or not. Only the first node is: a node
// that nothing is linked to may be given a driver of its own, whose cycles
// pair with no other node's.
pw_filter* newFilter(pw_core* core, CaptureNode& node, const char* name, const std::string& group,
                     bool always, spa_hook& hook) {
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
      "Stream/Input/Audio", PW_KEY_NODE_NAME, name, PW_KEY_NODE_DESCRIPTION, name,
      PW_KEY_NODE_GROUP, group.c_str(), PW_KEY_NODE_ALWAYS_PROCESS, always ? "true" : "false",
      PW_KEY_NODE_WANT_DRIVER, "true", PW_KEY_NODE_AUTOCONNECT, "false", nullptr);
  pw_filter* filter = pw_filter_new(core, name, props);
  if (filter != nullptr) pw_filter_add_listener(filter, &hook, &filterEvents, &node);
  return filter;
}

}  // namespace

OSStatus PipeWireAudio::Impl::startCapture(const std::shared_ptr<Capture>& capture) {
  Capture& c = *capture;
  c.core = core;
  // A capture without a microphone still runs its first node: its IO
  // block is what keeps the recording's time.
  const bool wantsMic = !c.micSources.empty() || !c.hasTap;
  c.pair = CyclePair(wantsMic, c.hasTap);
  c.micNode.capture = c.tapNode.capture = &c;
  c.micNode.half = CyclePair::mic;
  c.tapNode.half = CyclePair::tap;
  const std::string group = "quorbel-capture-" + token + "-" + std::to_string(c.aggregate);
  if (wantsMic) {
    c.micNode.filter = newFilter(core, c.micNode, "quorbel-capture", group, true, c.micNode.hook);
    if (c.micNode.filter == nullptr) return status::unspecified;
    useCore(core);
    for (std::size_t i = 0; i < c.micSources.size(); ++i) {
      c.micPortNames.push_back("mic_" + std::to_string(i));
      c.micPorts.push_back(addPort(c.micNode.filter, c.micPortNames.back(), "MONO"));
    }
  }
  if (c.hasTap) {
    c.tapNode.filter =
        newFilter(core, c.tapNode, "quorbel-capture-tap", group, !wantsMic, c.tapNode.hook);
    if (c.tapNode.filter == nullptr) {
      stopCapture(c);
      return status::unspecified;
    }
    useCore(core);
    c.tapPorts[0] = addPort(c.tapNode.filter, "tap_FL", "FL");
    c.tapPorts[1] = addPort(c.tapNode.filter, "tap_FR", "FR");
  }
  // Enough for the tap's two channels of a whole cycle of silence.
  c.zeros.assign(static_cast<std::size_t>(Capture::maxFrames) * 2, 0.0f);
  c.micStorage.assign(static_cast<std::size_t>(Capture::maxFrames) * c.micPorts.size(), 0.0f);
  c.micData.assign(c.micPorts.size(), nullptr);
  c.tapStorage.assign(static_cast<std::size_t>(Capture::maxFrames) * 2, 0.0f);
  c.buffers.assign(c.micPorts.size(), AudioBuffer{1, 0, nullptr});
  if (c.hasTap) c.buffers.push_back(AudioBuffer{2, 0, nullptr});
  c.active.store(true);
  for (CaptureNode* node : {&c.micNode, &c.tapNode}) {
    if (node->filter != nullptr && pw_filter_connect(node->filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
      c.active.store(false);
      stopCapture(c);
      return status::unspecified;
    }
  }
  return status::ok;
}

void PipeWireAudio::Impl::stopCapture(Capture& c) {
  c.active.store(false);
  for (auto& [ports, proxy] : c.links) pw_proxy_destroy(proxy);
  c.links.clear();
  for (CaptureNode* node : {&c.micNode, &c.tapNode}) {
    if (node->filter == nullptr) continue;
    spa_hook_remove(&node->hook);
    pw_filter_destroy(node->filter);
    node->filter = nullptr;
    releaseCore(c.core);
  }
  c.core = nullptr;
  c.micPorts.clear();
  c.tapPorts[0] = c.tapPorts[1] = nullptr;
}

void PipeWireAudio::Impl::reconcile() {
  processesChanged.tell();
  for (const auto& capture : runningCaptures()) reconcile(*static_cast<Capture*>(capture.get()));
}

// Makes the links the capture's plan asks for that do not exist yet, and
// forgets those whose ports went away. Streams that start after the capture
// are linked here, from the registry's events.
void PipeWireAudio::Impl::reconcile(Capture& c) {
  // A filter of a daemon that went away stays silent until it is stopped;
  // the new daemon's objects are none of its business.
  if (core == nullptr || c.core != core) return;
  const auto nodeOf = [](const CaptureNode& node) {
    return node.filter != nullptr ? pw_filter_get_node_id(node.filter) : SPA_ID_INVALID;
  };
  const std::uint32_t micNode = nodeOf(c.micNode);
  const std::uint32_t tapNode = nodeOf(c.tapNode);
  if (micNode == SPA_ID_INVALID && tapNode == SPA_ID_INVALID) return;

  std::set<std::pair<std::uint32_t, std::uint32_t>> wanted;
  std::vector<std::string> refused;
  {
    std::lock_guard lock(mutex);
    if (!connected) return;
    auto ourPort = [&](std::uint32_t ourNode, const std::string& name) -> std::uint32_t {
      if (ourNode == SPA_ID_INVALID) return 0;
      for (const auto& [id, port] : graph.ports) {
        if (port.node == ourNode && !port.output && port.name == name) return id;
      }
      return 0;
    };
    for (std::size_t i = 0; i < c.micSources.size(); ++i) {
      const pw::NodeEntry* source = graph.deviceByName(c.micSources[i]);
      const std::uint32_t in = ourPort(micNode, c.micPortNames[i]);
      if (source == nullptr || in == 0) continue;
      // One mono buffer per microphone: its first channel.
      const auto outs = graph.outputPorts(source->id);
      if (!outs.empty()) wanted.insert({outs.front()->id, in});
    }
    if (c.hasTap) {
      const std::uint32_t left = ourPort(tapNode, "tap_FL");
      const std::uint32_t right = ourPort(tapNode, "tap_FR");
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
    std::uint32_t ourNode = 0;
    {
      std::lock_guard lock(mutex);
      auto port = graph.ports.find(pair.first);
      auto ours = graph.ports.find(pair.second);
      if (port == graph.ports.end() || ours == graph.ports.end()) continue;
      outNode = port->second.node;
      ourNode = ours->second.node;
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
