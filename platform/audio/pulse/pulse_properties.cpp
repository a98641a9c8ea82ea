// Property reads and writes of the PulseAudio backend, answered from the
// world kept from the server's answers.
#include <algorithm>
#include <cstring>

#include "platform/audio/property_value.h"
#include "platform/audio/pulse/pulse_impl.h"

namespace quorbel::platform {

namespace {

// What a device says of how it is attached; absent when it does not say.
std::optional<std::uint32_t> transportOf(const pa::Props& props) {
  const std::string api = audio_graph::textProp(props, "device.api").value_or("");
  const std::string bus = audio_graph::textProp(props, "device.bus").value_or("");
  if (api == "bluez" || bus == "bluetooth") return transport::bluetooth;
  if (bus == "usb") return transport::usb;
  if (bus == "pci" || bus == "isa" || bus == "platform") return transport::builtIn;
  if (audio_graph::textProp(props, "device.class") == "abstract") return transport::virtualDevice;
  return std::nullopt;
}

struct Reader {
  const PulseAudio::Impl& impl;
  const pa::World& w;

  const pa::DeviceEntry* deviceByID(AudioObjectID id, bool& sink) const {
    for (const auto& [index, d] : w.sinks) {
      if (d.objectID == id) return sink = true, &d;
    }
    for (const auto& [index, d] : w.sources) {
      if (d.objectID == id && d.monitorOf == pa::kNone) return sink = false, &d;
    }
    return nullptr;
  }

  // A sink or real source by name (a device's UID).
  const pa::DeviceEntry* deviceByName(const std::string& name, bool& sink) const {
    if (const pa::DeviceEntry* d = w.sinkByName(name)) return sink = true, d;
    if (const pa::DeviceEntry* d = w.sourceByName(name)) return sink = false, d;
    return nullptr;
  }

  OSStatus system(const PropertyAddress& a, PropertyValue& v) const {
    switch (a.selector) {
      case selector::devices: {
        std::vector<AudioObjectID> ids;
        for (const auto& [index, d] : w.sinks) ids.push_back(d.objectID);
        for (const auto& [index, d] : w.sources) {
          if (d.monitorOf == pa::kNone) ids.push_back(d.objectID);
        }
        std::sort(ids.begin(), ids.end());
        for (const auto& [id, aggregate] : impl.aggregates) {
          if (!aggregate.isPrivate && !impl.goneWithServerLocked(id)) ids.push_back(id);
        }
        setArray(v, ids);
        return status::ok;
      }
      case selector::processes: {
        // With no server answering the list is unknown, not empty.
        if (!impl.caughtUp) return status::notRunning;
        std::vector<AudioObjectID> ids;
        for (const auto& [id, facts] : impl.processListLocked()) ids.push_back(id);
        setArray(v, ids);
        return status::ok;
      }
      case selector::defaultOutputDevice: {
        const pa::DeviceEntry* d = w.sinkByName(w.defaultSink);
        setScalar(v, d != nullptr ? d->objectID : AudioObjectID{0});
        return status::ok;
      }
      case selector::defaultInputDevice: {
        // A monitor made the default is still no microphone.
        const pa::DeviceEntry* d = w.sourceByName(w.defaultSource);
        setScalar(v, d != nullptr ? d->objectID : AudioObjectID{0});
        return status::ok;
      }
      case selector::name:
        setText(v, "PulseAudio");
        return status::ok;
      default:
        return status::unknownProperty;
    }
  }

  static std::vector<std::uint32_t> configOf(const pa::DeviceEntry& d, bool sink,
                                             std::uint32_t scope) {
    const bool has = (scope == scope::input && !sink) || (scope == scope::output && sink);
    if (!has) return {};
    return {d.channels};
  }

  OSStatus device(const pa::DeviceEntry& d, bool sink, const PropertyAddress& a, PropertyValue& v) const {
    const double rate = d.rate > 0 ? d.rate : 48000.0;
    switch (a.selector) {
      case selector::deviceUID:
        setText(v, d.name.empty() ? std::nullopt : std::optional<std::string>(d.name));
        return status::ok;
      case selector::name:
        setText(v, !d.description.empty() ? d.description : d.name);
        return status::ok;
      case selector::transportType:
        if (auto t = transportOf(d.props)) {
          setScalar(v, *t);
          return status::ok;
        }
        return status::unknownProperty;
      case selector::streamConfiguration: {
        if (a.scope == scope::global) return status::unknownProperty;
        std::vector<AudioBuffer> buffers;
        for (std::uint32_t channels : configOf(d, sink, a.scope)) buffers.push_back({channels, 0, nullptr});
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
        const auto config = configOf(d, sink, a.scope);
        if (config.empty()) return status::unknownProperty;
        setScalar(v, floatFormat(rate, config.front()));
        return status::ok;
      }
      case selector::isRunningSomewhere:
        setScalar(v, static_cast<std::uint32_t>(d.running ? 1 : 0));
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
      if (w.sourceByName(sub.uid) != nullptr && w.sinkByName(sub.uid) == nullptr) out.push_back(1);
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
    const pa::DeviceEntry* main = w.sinkByName(d.mainSubDevice);
    const double rate = main != nullptr && main->rate > 0 ? main->rate : 48000.0;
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
          if (main != nullptr) buffers.push_back({main->channels, 0, nullptr});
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

  OSStatus process(const pa::ProcessFacts& p, const PropertyAddress& a, PropertyValue& v) const {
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
        for (std::uint32_t index : p.inputDevices) {
          if (auto it = w.sources.find(index); it != w.sources.end()) {
            ids.push_back(it->second.objectID);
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
    if (impl.goneWithServerLocked(object)) return status::badObject;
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
    bool sink = false;
    if (const pa::DeviceEntry* d = deviceByID(object, sink)) return device(*d, sink, a, v);
    return status::badObject;
  }
};

}  // namespace

bool PulseAudio::hasProperty(AudioObjectID object, const PropertyAddress& address) const {
  std::lock_guard lock(impl_->mutex);
  PropertyValue value;
  const OSStatus result = Reader{*impl_, impl_->world}.read(object, address, value);
  return result != status::unknownProperty && result != status::badObject;
}

OSStatus PulseAudio::getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                                         std::uint32_t& size) const {
  std::lock_guard lock(impl_->mutex);
  PropertyValue value;
  return answerSize(Reader{*impl_, impl_->world}.read(object, address, value), value, size);
}

OSStatus PulseAudio::getPropertyData(AudioObjectID object, const PropertyAddress& address,
                                     std::uint32_t& size, void* data) const {
  std::lock_guard lock(impl_->mutex);
  PropertyValue value;
  return answerData(Reader{*impl_, impl_->world}.read(object, address, value), value, size, data);
}

OSStatus PulseAudio::getPropertyString(AudioObjectID object, const PropertyAddress& address,
                                       std::optional<std::string>& text) const {
  std::lock_guard lock(impl_->mutex);
  PropertyValue value;
  return answerString(Reader{*impl_, impl_->world}.read(object, address, value), value, text);
}

OSStatus PulseAudio::setPropertyData(AudioObjectID object, const PropertyAddress& address,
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
  PulseLoopLock loopLock(impl.loop);
  std::string name;
  {
    std::lock_guard lock(impl.mutex);
    bool sink = false;
    const pa::DeviceEntry* d = Reader{impl, impl.world}.deviceByID(id, sink);
    if (d == nullptr || sink != output) return status::badDevice;
    if (!impl.connected || impl.context == nullptr) return status::notRunning;
    name = d->name;
  }
  // The user's choice, as the desktop's sound settings make it.
  pa_operation* op = output
                         ? pa_context_set_default_sink(impl.context, name.c_str(), nullptr, nullptr)
                         : pa_context_set_default_source(impl.context, name.c_str(), nullptr, nullptr);
  if (op == nullptr) return status::unspecified;
  pa_operation_unref(op);
  return status::ok;
}

}  // namespace quorbel::platform
