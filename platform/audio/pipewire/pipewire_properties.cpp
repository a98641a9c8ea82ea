// Property reads and writes of the PipeWire backend, answered from the graph
// kept from the daemon's events.
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/audio/pipewire/pipewire_impl.h"
#include "platform/audio/property_value.h"

namespace quorbel::platform {

namespace {

// What a node says of how it is attached; absent when it does not say.
std::optional<std::uint32_t> transportOf(const pw::Props& props) {
  const std::string api = pw::textProp(props, "device.api").value_or("");
  const std::string bus = pw::textProp(props, "device.bus").value_or("");
  if (api == "bluez5" || bus == "bluetooth") return transport::bluetooth;
  if (bus == "usb") return transport::usb;
  if (bus == "pci" || bus == "isa" || bus == "platform") return transport::builtIn;
  if (pw::boolProp(props, "node.virtual")) return transport::virtualDevice;
  return std::nullopt;
}

std::string nameOf(const pw::NodeEntry& node) {
  for (const char* key : {"node.description", "node.nick", "node.name"}) {
    if (auto name = pw::textProp(node.props, key)) return *name;
  }
  return std::to_string(node.serial);
}

}  // namespace

namespace {

struct Reader {
  const PipeWireAudio::Impl& impl;
  const pw::Graph& g;

  OSStatus system(const PropertyAddress& a, PropertyValue& v) const {
    switch (a.selector) {
      case selector::devices: {
        std::vector<AudioObjectID> ids;
        for (const pw::NodeEntry* node : g.devices()) {
          ids.push_back(static_cast<AudioObjectID>(node->serial));
        }
        for (const auto& [id, aggregate] : impl.aggregates) {
          if (!aggregate.isPrivate && !impl.goneWithDaemonLocked(id)) ids.push_back(id);
        }
        setArray(v, ids);
        return status::ok;
      }
      case selector::processes: {
        // With no daemon answering the list is unknown, not empty.
        if (!impl.caughtUp) return status::notRunning;
        std::vector<AudioObjectID> ids;
        for (const auto& [id, facts] : impl.processListLocked()) ids.push_back(id);
        setArray(v, ids);
        return status::ok;
      }
      case selector::defaultOutputDevice:
      case selector::defaultInputDevice: {
        const pw::NodeEntry* node = g.deviceByName(
            a.selector == selector::defaultOutputDevice ? g.defaultSink : g.defaultSource);
        const bool fits =
            node != nullptr && g.deviceKind(*node) == (a.selector == selector::defaultOutputDevice
                                                           ? pw::DeviceKind::sink
                                                           : pw::DeviceKind::source);
        setScalar(v, fits ? static_cast<AudioObjectID>(node->serial) : AudioObjectID{0});
        return status::ok;
      }
      case selector::name:
        setText(v, "PipeWire");
        return status::ok;
      default:
        return status::unknownProperty;
    }
  }

  std::vector<std::uint32_t> configOf(const pw::NodeEntry& node, std::uint32_t scope) const {
    const pw::DeviceKind kind = g.deviceKind(node);
    const bool has = (scope == scope::input && kind == pw::DeviceKind::source) ||
                     (scope == scope::output && kind == pw::DeviceKind::sink);
    if (!has) return {};
    return {g.channels(node)};
  }

  OSStatus device(const pw::NodeEntry& node, const PropertyAddress& a, PropertyValue& v) const {
    switch (a.selector) {
      case selector::deviceUID:
        setText(v, pw::textProp(node.props, "node.name"));
        return status::ok;
      case selector::name:
        setText(v, nameOf(node));
        return status::ok;
      case selector::transportType:
        if (auto t = transportOf(node.props)) {
          setScalar(v, *t);
          return status::ok;
        }
        return status::unknownProperty;
      case selector::streamConfiguration: {
        if (a.scope == scope::global) return status::unknownProperty;
        std::vector<AudioBuffer> buffers;
        for (std::uint32_t channels : configOf(node, a.scope)) buffers.push_back({channels, 0, nullptr});
        v.bytes = encodeStreamConfiguration(buffers);
        return status::ok;
      }
      case selector::availableNominalRates: {
        const double rate = g.rate(node);
        setArray(v, std::vector<AudioValueRange>{{rate, rate}});
        return status::ok;
      }
      case selector::nominalSampleRate:
        setScalar(v, g.rate(node));
        return status::ok;
      case selector::streamFormat: {
        const auto config = configOf(node, a.scope);
        if (config.empty()) return status::unknownProperty;
        setScalar(v, floatFormat(g.rate(node), config.front()));
        return status::ok;
      }
      case selector::isRunningSomewhere:
        setScalar(v, static_cast<std::uint32_t>(node.running ? 1 : 0));
        return status::ok;
      case selector::isAlive:
        setScalar(v, std::uint32_t{1});
        return status::ok;
      default:
        return status::unknownProperty;
    }
  }

  // Input buffers of an aggregate: one mono buffer per source sub-device,
  // then a stereo buffer per tap.
  std::vector<std::uint32_t> aggregateInputs(const AggregateDeviceDescription& d) const {
    std::vector<std::uint32_t> out;
    for (const auto& sub : d.subDevices) {
      const pw::NodeEntry* node = g.deviceByName(sub.uid);
      if (node != nullptr && g.deviceKind(*node) == pw::DeviceKind::source) out.push_back(1);
    }
    for (const auto& tapRef : d.taps) {
      for (const auto& [id, tap] : impl.taps) {
        if (tap.uuid == tapRef.uid) {
          out.push_back(tap.stereo ? 2 : 1);
          break;
        }
      }
    }
    return out;
  }

  OSStatus aggregate(AudioObjectID id, const AggregateDeviceDescription& d,
                     const PropertyAddress& a, PropertyValue& v) const {
    const pw::NodeEntry* main = g.deviceByName(d.mainSubDevice);
    const double rate = main != nullptr ? g.rate(*main) : g.clockRate;
    switch (a.selector) {
      case selector::deviceUID:
        setText(v, d.uid);
        return status::ok;
      case selector::name:
        setText(v, d.name);
        return status::ok;
      case selector::transportType:
        setScalar(v, transport::aggregate);
        return status::ok;
      case selector::streamConfiguration: {
        std::vector<AudioBuffer> buffers;
        if (a.scope == scope::input) {
          for (std::uint32_t c : aggregateInputs(d)) buffers.push_back({c, 0, nullptr});
        } else if (a.scope == scope::output) {
          if (main != nullptr) {
            for (std::uint32_t c : configOf(*main, scope::output)) buffers.push_back({c, 0, nullptr});
          }
        } else {
          return status::unknownProperty;
        }
        v.bytes = encodeStreamConfiguration(buffers);
        return status::ok;
      }
      case selector::availableNominalRates:
        setArray(v, std::vector<AudioValueRange>{{rate, rate}});
        return status::ok;
      case selector::nominalSampleRate:
        setScalar(v, rate);
        return status::ok;
      case selector::streamFormat: {
        if (a.scope != scope::input) return status::unknownProperty;
        const auto inputs = aggregateInputs(d);
        if (inputs.empty()) return status::unknownProperty;
        setScalar(v, floatFormat(rate, inputs.front()));
        return status::ok;
      }
      case selector::isRunningSomewhere: {
        bool running = false;
        for (const auto& [procID, proc] : impl.procs) {
          running = running || (proc.device == id && proc.capture != nullptr);
        }
        setScalar(v, static_cast<std::uint32_t>(running ? 1 : 0));
        return status::ok;
      }
      case selector::isAlive:
        setScalar(v, std::uint32_t{main != nullptr ? 1u : 0u});
        return status::ok;
      default:
        return status::unknownProperty;
    }
  }

  OSStatus process(const pw::ProcessFacts& p, const PropertyAddress& a, PropertyValue& v) const {
    switch (a.selector) {
      case selector::processPID:
        setScalar(v, p.pid);
        return status::ok;
      case selector::processBundleID:
        setText(v, p.bundleID);
        return status::ok;
      case selector::processIsRunning:
        setScalar(v, static_cast<std::uint32_t>(p.runningInput || p.runningOutput ? 1 : 0));
        return status::ok;
      case selector::processIsRunningInput:
        setScalar(v, static_cast<std::uint32_t>(p.runningInput ? 1 : 0));
        return status::ok;
      case selector::processIsRunningOutput:
        setScalar(v, static_cast<std::uint32_t>(p.runningOutput ? 1 : 0));
        return status::ok;
      case selector::processDevices: {
        if (a.scope != scope::input) return status::unknownProperty;
        std::vector<AudioObjectID> ids;
        for (std::uint32_t nodeID : p.inputDevices) {
          if (const pw::NodeEntry* node = g.node(nodeID)) {
            ids.push_back(static_cast<AudioObjectID>(node->serial));
          }
        }
        setArray(v, ids);
        return status::ok;
      }
      default:
        return status::unknownProperty;
    }
  }

  OSStatus read(AudioObjectID object, const PropertyAddress& a, PropertyValue& v) const {
    if (!isGlobalish(a.scope) || a.element != kElementMain) return status::unknownProperty;
    if (object == kAudioSystemObject) return system(a, v);
    if (object == kAudioObjectUnknown) return status::badObject;
    if (impl.goneWithDaemonLocked(object)) return status::badObject;
    if (auto it = impl.aggregates.find(object); it != impl.aggregates.end()) {
      return aggregate(object, it->second, a, v);
    }
    if (auto it = impl.taps.find(object); it != impl.taps.end()) {
      if (a.selector == selector::tapUID) {
        setText(v, it->second.uuid);
        return status::ok;
      }
      if (a.selector == selector::name) {
        setText(v, it->second.name);
        return status::ok;
      }
      return status::unknownProperty;
    }
    if (object >= 0x40000000 && object < 0x60000000) {
      for (const auto& [id, facts] : impl.processListLocked()) {
        if (id == object) return process(facts, a, v);
      }
      return status::badObject;
    }
    if (const pw::NodeEntry* node = g.nodeBySerial(object);
        node != nullptr && g.deviceKind(*node) != pw::DeviceKind::none) {
      return device(*node, a, v);
    }
    return status::badObject;
  }
};

}  // namespace

bool PipeWireAudio::hasProperty(AudioObjectID object, const PropertyAddress& address) const {
  std::lock_guard lock(impl_->mutex);
  PropertyValue value;
  const OSStatus result = Reader{*impl_, impl_->graph}.read(object, address, value);
  return result != status::unknownProperty && result != status::badObject;
}

OSStatus PipeWireAudio::getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                                            std::uint32_t& size) const {
  std::lock_guard lock(impl_->mutex);
  PropertyValue value;
  return answerSize(Reader{*impl_, impl_->graph}.read(object, address, value), value, size);
}

OSStatus PipeWireAudio::getPropertyData(AudioObjectID object, const PropertyAddress& address,
                                        std::uint32_t& size, void* data) const {
  std::lock_guard lock(impl_->mutex);
  PropertyValue value;
  return answerData(Reader{*impl_, impl_->graph}.read(object, address, value), value, size, data);
}

OSStatus PipeWireAudio::getPropertyString(AudioObjectID object, const PropertyAddress& address,
                                          std::optional<std::string>& text) const {
  std::lock_guard lock(impl_->mutex);
  PropertyValue value;
  return answerString(Reader{*impl_, impl_->graph}.read(object, address, value), value, text);
}

OSStatus PipeWireAudio::setPropertyData(AudioObjectID object, const PropertyAddress& address,
                                        std::uint32_t size, const void* data) {
  if (object != kAudioSystemObject || (address.selector != selector::defaultOutputDevice &&
                                       address.selector != selector::defaultInputDevice)) {
    if (address.selector == selector::nominalSampleRate) return status::illegalOperation;
    return status::unknownProperty;
  }
  if (size != sizeof(AudioObjectID)) return status::badPropertySize;
  AudioObjectID id = 0;
  std::memcpy(&id, data, sizeof id);
  const bool output = address.selector == selector::defaultOutputDevice;
  Impl& impl = *impl_;
  LoopLock loopLock(impl.loop);
  std::string name;
  pw_metadata* metadata = nullptr;
  {
    std::lock_guard lock(impl.mutex);
    const pw::NodeEntry* node = impl.graph.nodeBySerial(id);
    if (node == nullptr ||
        impl.graph.deviceKind(*node) != (output ? pw::DeviceKind::sink : pw::DeviceKind::source)) {
      return status::badDevice;
    }
    name = pw::textProp(node->props, "node.name").value_or("");
    if (impl.defaultMetadata == nullptr || impl.defaultMetadata->proxy == nullptr) {
      return status::unsupported;
    }
    metadata = reinterpret_cast<pw_metadata*>(impl.defaultMetadata->proxy);
  }
  // The user's choice; the session manager makes it the default.
  const std::string value = nlohmann::json{{"name", name}}.dump();
  pw_metadata_set_property(metadata, PW_ID_CORE,
                           output ? "default.configured.audio.sink" : "default.configured.audio.source",
                           "Spa:String:JSON", value.c_str());
  return status::ok;
}

}  // namespace quorbel::platform
