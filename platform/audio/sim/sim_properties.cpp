// Property reads and writes of the simulated audio server.
#include <cstring>

#include "platform/audio/property_value.h"
#include "platform/audio/sim/sim_audio_world.h"

namespace quorbel::platform {

namespace {

template <class T>
std::vector<std::byte> bytesOf(const T& value) {
  std::vector<std::byte> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

template <class T>
std::vector<std::byte> bytesOf(const std::vector<T>& values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

std::vector<AudioBuffer> configOf(const std::vector<std::uint32_t>& channels) {
  std::vector<AudioBuffer> out;
  for (std::uint32_t c : channels) out.push_back({c, 0, nullptr});
  return out;
}

}  // namespace

bool SimAudioWorld::objectIsDeviceLocked(AudioObjectID id) const {
  if (devices_.contains(id)) return true;
  auto it = aggregates_.find(id);
  return it != aggregates_.end() && !it->second.destroyed && !it->second.gone;
}

bool SimAudioWorld::runningSomewhereLocked(const Device& device) const {
  if (device.spec.runningSomewhere) return true;
  for (const auto& [id, process] : processes_) {
    if (!process.spec.runningInput) continue;
    for (const auto& uid : process.spec.inputDevices) {
      if (uid == device.spec.uid) return true;
    }
  }
  for (const auto& [procID, proc] : procs_) {
    if (!proc->running) continue;
    if (proc->device == device.id) return true;
    auto agg = aggregates_.find(proc->device);
    if (agg == aggregates_.end()) continue;
    for (const auto& sub : agg->second.description.subDevices) {
      if (sub.uid == device.spec.uid) return true;
    }
  }
  return false;
}

OSStatus SimAudioWorld::readSystem(const PropertyAddress& a, PropertyValue& v) const {
  switch (a.selector) {
    case selector::devices: {
      std::vector<AudioObjectID> ids;
      for (AudioObjectID id : deviceOrder_) {
        if (devices_.at(id).spec.alive) ids.push_back(id);
      }
      for (const auto& [id, aggregate] : aggregates_) {
        if (!aggregate.destroyed && !aggregate.gone) ids.push_back(id);
      }
      v.bytes = bytesOf(ids);
      v.elementSize = sizeof(AudioObjectID);
      return status::ok;
    }
    case selector::processes:
      v.bytes = bytesOf(processOrder_);
      v.elementSize = sizeof(AudioObjectID);
      return status::ok;
    case selector::defaultOutputDevice:
    case selector::defaultInputDevice: {
      const std::string& uid =
          a.selector == selector::defaultOutputDevice ? defaultOutput_ : defaultInput_;
      const Device* device = deviceByUIDLocked(uid);
      const AudioObjectID id = device != nullptr && device->spec.alive ? device->id : 0;
      v.bytes = bytesOf(id);
      return status::ok;
    }
    case selector::name:
      v.isString = true;
      v.text = "Simulated audio";
      return status::ok;
    default:
      return status::unknownProperty;
  }
}

OSStatus SimAudioWorld::readDevice(const Device& device, const PropertyAddress& a,
                                   PropertyValue& v) const {
  const SimDeviceSpec& s = device.spec;
  if (!s.alive && a.selector != selector::isAlive) return status::badDevice;
  switch (a.selector) {
    case selector::deviceUID:
      v.isString = true;
      v.text = s.uid;
      return status::ok;
    case selector::name:
      v.isString = true;
      v.text = s.name;
      return status::ok;
    case selector::transportType:
      v.bytes = bytesOf(s.transport);
      return status::ok;
    case selector::streamConfiguration:
      if (a.scope == scope::input) {
        v.bytes = encodeStreamConfiguration(configOf(s.inputChannels));
      } else if (a.scope == scope::output) {
        v.bytes = encodeStreamConfiguration(configOf(s.outputChannels));
      } else {
        return status::unknownProperty;
      }
      return status::ok;
    case selector::availableNominalRates: {
      std::vector<AudioValueRange> ranges = s.availableRates;
      if (ranges.empty()) ranges.push_back({s.nominalRate, s.nominalRate});
      v.bytes = bytesOf(ranges);
      v.elementSize = sizeof(AudioValueRange);
      return status::ok;
    }
    case selector::nominalSampleRate:
      v.bytes = bytesOf(s.nominalRate);
      return status::ok;
    case selector::streamFormat: {
      const auto& channels = a.scope == scope::output ? s.outputChannels : s.inputChannels;
      if (a.scope == scope::global || channels.empty()) return status::unknownProperty;
      v.bytes = bytesOf(floatFormat(s.nominalRate, channels.front()));
      return status::ok;
    }
    case selector::dataSource:
      if (a.scope != scope::input || !s.dataSource || s.inputChannels.empty()) {
        return status::unknownProperty;
      }
      v.bytes = bytesOf(*s.dataSource);
      return status::ok;
    case selector::isRunningSomewhere:
      v.bytes = bytesOf(static_cast<std::uint32_t>(runningSomewhereLocked(device) ? 1 : 0));
      return status::ok;
    case selector::isAlive:
      v.bytes = bytesOf(static_cast<std::uint32_t>(s.alive ? 1 : 0));
      return status::ok;
    default:
      return status::unknownProperty;
  }
}

OSStatus SimAudioWorld::readAggregate(AudioObjectID id, const Aggregate& aggregate,
                                      const PropertyAddress& a, PropertyValue& v) const {
  const auto& d = aggregate.description;
  const Device* main = deviceByUIDLocked(d.mainSubDevice);
  const double rate = main != nullptr ? main->spec.nominalRate : 0.0;
  switch (a.selector) {
    case selector::deviceUID:
      v.isString = true;
      v.text = d.uid;
      return status::ok;
    case selector::name:
      v.isString = true;
      v.text = d.name;
      return status::ok;
    case selector::transportType:
      v.bytes = bytesOf(transport::aggregate);
      return status::ok;
    case selector::streamConfiguration: {
      std::vector<AudioBuffer> config;
      if (a.scope == scope::input) {
        for (const auto& source : inputSourcesLocked(id)) config.push_back({source.channels, 0, nullptr});
      } else if (a.scope == scope::output) {
        if (main != nullptr) config = configOf(main->spec.outputChannels);
      } else {
        return status::unknownProperty;
      }
      v.bytes = encodeStreamConfiguration(config);
      return status::ok;
    }
    case selector::availableNominalRates:
      v.bytes = bytesOf(std::vector<AudioValueRange>{{rate, rate}});
      v.elementSize = sizeof(AudioValueRange);
      return status::ok;
    case selector::nominalSampleRate:
      if (main == nullptr) return status::badDevice;
      v.bytes = bytesOf(rate);
      return status::ok;
    case selector::streamFormat: {
      if (a.scope == scope::global || main == nullptr) return status::unknownProperty;
      const auto sources = inputSourcesLocked(id);
      if (a.scope == scope::input && sources.empty()) return status::unknownProperty;
      const std::uint32_t channels =
          a.scope == scope::input ? sources.front().channels
                                  : (main->spec.outputChannels.empty()
                                         ? 0
                                         : main->spec.outputChannels.front());
      v.bytes = bytesOf(floatFormat(rate, channels));
      return status::ok;
    }
    case selector::isRunningSomewhere: {
      bool running = false;
      for (const auto& [procID, proc] : procs_) running = running || (proc->device == id && proc->running);
      v.bytes = bytesOf(static_cast<std::uint32_t>(running ? 1 : 0));
      return status::ok;
    }
    case selector::isAlive:
      v.bytes = bytesOf(std::uint32_t{1});
      return status::ok;
    default:
      return status::unknownProperty;
  }
}

OSStatus SimAudioWorld::readProcess(const Process& process, const PropertyAddress& a,
                                    PropertyValue& v) const {
  const SimProcessSpec& s = process.spec;
  switch (a.selector) {
    case selector::processPID:
      v.bytes = bytesOf(s.pid);
      return status::ok;
    case selector::processBundleID:
      v.isString = true;
      v.text = s.bundleID;
      return status::ok;
    case selector::processIsRunning:
      v.bytes = bytesOf(static_cast<std::uint32_t>(s.runningInput || s.runningOutput ? 1 : 0));
      return status::ok;
    case selector::processIsRunningInput:
      v.bytes = bytesOf(static_cast<std::uint32_t>(s.runningInput ? 1 : 0));
      return status::ok;
    case selector::processIsRunningOutput:
      v.bytes = bytesOf(static_cast<std::uint32_t>(s.runningOutput ? 1 : 0));
      return status::ok;
    case selector::processDevices: {
      if (a.scope != scope::input) return status::unknownProperty;
      std::vector<AudioObjectID> ids;
      for (const auto& uid : s.inputDevices) {
        if (const Device* device = deviceByUIDLocked(uid)) ids.push_back(device->id);
      }
      v.bytes = bytesOf(ids);
      v.elementSize = sizeof(AudioObjectID);
      return status::ok;
    }
    default:
      return status::unknownProperty;
  }
}

OSStatus SimAudioWorld::readLocked(AudioObjectID object, const PropertyAddress& address,
                                   PropertyValue& value) const {
  if (!isGlobalish(address.scope) || address.element != kElementMain) {
    return status::unknownProperty;
  }
  if (const OSStatus fails = failsLocked(object, address); fails != status::ok) return fails;
  if (object == kAudioSystemObject) return readSystem(address, value);
  if (auto it = devices_.find(object); it != devices_.end()) {
    return readDevice(it->second, address, value);
  }
  if (auto it = aggregates_.find(object);
      it != aggregates_.end() && !it->second.destroyed && !it->second.gone) {
    return readAggregate(object, it->second, address, value);
  }
  if (auto it = processes_.find(object); it != processes_.end()) {
    return readProcess(it->second, address, value);
  }
  if (auto it = taps_.find(object); it != taps_.end() && !it->second.destroyed && !it->second.gone) {
    if (address.selector == selector::tapUID) {
      value.isString = true;
      value.text = it->second.description.uuid;
      return status::ok;
    }
    if (address.selector == selector::name) {
      value.isString = true;
      value.text = it->second.description.name;
      return status::ok;
    }
    return status::unknownProperty;
  }
  return status::badObject;
}

bool SimAudioWorld::hasProperty(AudioObjectID object, const PropertyAddress& address) const {
  std::lock_guard lock(mutex_);
  PropertyValue value;
  const OSStatus result = readLocked(object, address, value);
  return result != status::unknownProperty && result != status::badObject;
}

OSStatus SimAudioWorld::getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                                            std::uint32_t& size) const {
  std::lock_guard lock(mutex_);
  PropertyValue value;
  return answerSize(readLocked(object, address, value), value, size);
}

OSStatus SimAudioWorld::getPropertyData(AudioObjectID object, const PropertyAddress& address,
                                        std::uint32_t& size, void* data) const {
  std::lock_guard lock(mutex_);
  PropertyValue value;
  return answerData(readLocked(object, address, value), value, size, data);
}

OSStatus SimAudioWorld::getPropertyString(AudioObjectID object, const PropertyAddress& address,
                                          std::optional<std::string>& text) const {
  std::lock_guard lock(mutex_);
  PropertyValue value;
  return answerString(readLocked(object, address, value), value, text);
}

OSStatus SimAudioWorld::setPropertyData(AudioObjectID object, const PropertyAddress& address,
                                        std::uint32_t size, const void* data) {
  std::lock_guard lock(mutex_);
  if (object == kAudioSystemObject && (address.selector == selector::defaultOutputDevice ||
                                       address.selector == selector::defaultInputDevice)) {
    if (size != sizeof(AudioObjectID)) return status::badPropertySize;
    AudioObjectID id = 0;
    std::memcpy(&id, data, sizeof id);
    auto it = devices_.find(id);
    if (it == devices_.end() || !it->second.spec.alive) return status::badDevice;
    (address.selector == selector::defaultOutputDevice ? defaultOutput_ : defaultInput_) =
        it->second.spec.uid;
    return status::ok;
  }
  if (address.selector == selector::nominalSampleRate) {
    auto it = devices_.find(object);
    if (it == devices_.end()) return objectIsDeviceLocked(object) ? status::illegalOperation : status::badObject;
    if (size != sizeof(double)) return status::badPropertySize;
    double rate = 0;
    std::memcpy(&rate, data, sizeof rate);
    SimDeviceSpec& s = it->second.spec;
    bool offered = s.availableRates.empty() ? rate == s.nominalRate : false;
    for (const auto& range : s.availableRates) {
      offered = offered || (rate >= range.minimum && rate <= range.maximum);
    }
    if (!offered) return status::illegalOperation;
    if (s.actualRate == s.nominalRate) s.actualRate = rate;
    s.nominalRate = rate;
    return status::ok;
  }
  return status::unknownProperty;
}

}  // namespace quorbel::platform
