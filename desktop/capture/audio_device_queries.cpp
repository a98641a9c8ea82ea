#include "desktop/capture/audio_device_queries.h"

#include <set>

#include "capture_core/sample_rate_probe.h"
#include "platform/audio/audio_system.h"

namespace quorbel {

namespace p = platform;

namespace {

std::optional<std::uint32_t> readCode(const AudioHal& hal, AudioObjectID object,
                                      std::uint32_t selector, std::uint32_t scope) {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  if (hal.getPropertyData(object, {selector, scope, p::kElementMain}, size, &value) !=
          p::status::ok ||
      size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

int channelsIn(const AudioHal& hal, AudioObjectID device, std::uint32_t scope) {
  if (device == 0) return 0;
  const p::PropertyAddress address{p::selector::streamConfiguration, scope, p::kElementMain};
  std::uint32_t size = 0;
  if (hal.getPropertyDataSize(device, address, size) != p::status::ok || size == 0) return 0;
  std::vector<std::byte> bytes(size);
  if (hal.getPropertyData(device, address, size, bytes.data()) != p::status::ok) return 0;
  const auto buffers = p::decodeStreamConfiguration(bytes.data(), size);
  if (!buffers) return 0;
  int total = 0;
  for (const auto& b : *buffers) total += static_cast<int>(b.numberChannels);
  return total;
}

std::vector<AudioDevice> devicesWith(const AudioHal& hal, std::uint32_t scope) {
  std::vector<AudioDevice> out;
  for (AudioObjectID id : audioPropertyArray<AudioObjectID>(hal, p::kAudioSystemObject,
                                                            p::selector::devices,
                                                            p::scope::global)) {
    if (id == 0 || channelsIn(hal, id, scope) <= 0) continue;
    out.push_back({id, audioStringProperty(hal, id, p::selector::name, p::scope::global)
                           .value_or("?")});
  }
  return out;
}

const p::AudioSystem& system() { return p::AudioSystem::current(); }

}  // namespace

std::optional<std::string> audioStringProperty(const AudioHal& hal, AudioObjectID object,
                                               std::uint32_t selector, std::uint32_t scope) {
  std::optional<std::string> value;
  if (hal.getPropertyString(object, {selector, scope, p::kElementMain}, value) != p::status::ok) {
    return std::nullopt;
  }
  return value;
}

int audioInputChannels(const AudioHal& hal, AudioObjectID device) {
  return channelsIn(hal, device, p::scope::input);
}

std::vector<AudioDevice> audioInputDevices(const AudioHal& hal) {
  return devicesWith(hal, p::scope::input);
}

std::vector<AudioDevice> audioOutputDevices(const AudioHal& hal) {
  return devicesWith(hal, p::scope::output);
}

bool isContinuityMic(const AudioHal& hal, AudioObjectID device) {
  const auto transport = readCode(hal, device, p::selector::transportType, p::scope::global);
  if (transport == p::transport::continuityWired ||
      transport == p::transport::continuityWireless) {
    return true;
  }
  const std::string name =
      audioStringProperty(hal, device, p::selector::name, p::scope::global).value_or("?");
  return name.find("iPhone") != std::string::npos || name.find("iPad") != std::string::npos;
}

std::vector<int> audioAvailableRates(const AudioHal& hal, AudioObjectID device) {
  std::set<int> rates;
  for (const auto& range : audioPropertyArray<p::AudioValueRange>(
           hal, device, p::selector::availableNominalRates, p::scope::global)) {
    if (!(range.minimum > 0)) continue;
    if (range.minimum == range.maximum) {
      rates.insert(static_cast<int>(range.minimum));
      continue;
    }
    for (int r : capture::standardSampleRates) {
      if (r >= range.minimum && r <= range.maximum) rates.insert(r);
    }
  }
  return {rates.begin(), rates.end()};
}

bool lidClosed(const p::LidState& lid) { return lid.clamshellClosed().value_or(false); }

capture::MicCandidate micCandidate(const AudioHal& hal, AudioObjectID device, bool lid) {
  const auto transport = readCode(hal, device, p::selector::transportType, p::scope::global);
  capture::MicCandidate c;
  c.id = device;
  c.isVirtual =
      transport == p::transport::virtualDevice || transport == p::transport::aggregate;
  c.isPhone = isContinuityMic(hal, device);
  if (lid && transport == p::transport::builtIn) {
    const auto source = readCode(hal, device, p::selector::dataSource, p::scope::input);
    c.isSilent = source == p::dataSource::internalMicrophone;
  }
  return c;
}

std::vector<std::uint32_t> audioPropertyArray(AudioObjectID object, std::uint32_t selector,
                                              std::uint32_t scope) {
  return audioPropertyArray<std::uint32_t>(system().hal, object, selector, scope);
}

std::optional<std::string> audioStringProperty(AudioObjectID object, std::uint32_t selector,
                                               std::uint32_t scope) {
  return audioStringProperty(system().hal, object, selector, scope);
}

int audioInputChannels(AudioObjectID device) { return audioInputChannels(system().hal, device); }
std::vector<AudioDevice> audioInputDevices() { return audioInputDevices(system().hal); }
std::vector<AudioDevice> audioOutputDevices() { return audioOutputDevices(system().hal); }
bool isContinuityMic(AudioObjectID device) { return isContinuityMic(system().hal, device); }
std::vector<int> audioAvailableRates(AudioObjectID device) {
  return audioAvailableRates(system().hal, device);
}
bool lidClosed() { return lidClosed(system().lidState); }
capture::MicCandidate micCandidate(AudioObjectID device, bool lid) {
  return micCandidate(system().hal, device, lid);
}

}  // namespace quorbel
