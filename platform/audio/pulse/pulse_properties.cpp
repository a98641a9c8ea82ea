// What the seam's property reads take from the world kept from the
// server's answers, and the defaults the user sets through it.
#include <algorithm>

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

std::optional<ServerDevice> deviceOf(const pa::DeviceEntry* d, bool sink) {
  if (d == nullptr) return std::nullopt;
  ServerDevice out;
  out.id = d->objectID;
  out.sink = sink;
  out.uid = d->name.empty() ? std::nullopt : std::optional<std::string>(d->name);
  out.name = !d->description.empty() ? d->description : d->name;
  out.transport = transportOf(d->props);
  out.channels = d->channels;
  out.rate = d->rate > 0 ? d->rate : 48000.0;
  out.running = d->running;
  return out;
}

}  // namespace

std::vector<AudioObjectID> PulseAudio::Impl::deviceIDsLocked() const {
  std::vector<AudioObjectID> ids;
  for (const auto& [index, d] : world.sinks) ids.push_back(d.objectID);
  for (const auto& [index, d] : world.sources) {
    if (d.monitorOf == pa::kNone) ids.push_back(d.objectID);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<ServerDevice> PulseAudio::Impl::deviceLocked(AudioObjectID id) const {
  for (const auto& [index, d] : world.sinks) {
    if (d.objectID == id) return deviceOf(&d, true);
  }
  for (const auto& [index, d] : world.sources) {
    if (d.objectID == id && d.monitorOf == pa::kNone) return deviceOf(&d, false);
  }
  return std::nullopt;
}

std::optional<ServerDevice> PulseAudio::Impl::deviceByNameLocked(const std::string& uid) const {
  if (const pa::DeviceEntry* d = world.sinkByName(uid)) return deviceOf(d, true);
  return deviceOf(world.sourceByName(uid), false);
}

std::optional<ServerDevice> PulseAudio::Impl::clockDeviceLocked(const std::string& uid) const {
  return deviceOf(world.sinkByName(uid), true);
}

AudioObjectID PulseAudio::Impl::defaultDeviceLocked(bool output) const {
  // A monitor made the default is still no microphone.
  const pa::DeviceEntry* d =
      output ? world.sinkByName(world.defaultSink) : world.sourceByName(world.defaultSource);
  return d != nullptr ? d->objectID : AudioObjectID{0};
}

std::vector<audio_graph::ProcessFacts> PulseAudio::Impl::processesLocked() const {
  std::vector<audio_graph::ProcessFacts> out;
  for (pa::ProcessFacts& p : world.processes(
           [this](const pa::ProcessClaim& claim) { return claimChecks.proven(claim); })) {
    std::vector<std::uint32_t> devices;
    for (std::uint32_t index : p.inputDevices) {
      if (auto it = world.sources.find(index); it != world.sources.end()) {
        devices.push_back(it->second.objectID);
      }
    }
    p.inputDevices = std::move(devices);
    out.push_back(std::move(p));
  }
  return out;
}

OSStatus PulseAudio::Impl::setDefaultDevice(bool output, const std::string& uid) {
  {
    std::lock_guard lock(mutex);
    if (!connected || context == nullptr) return status::notRunning;
  }
  // The user's choice, as the desktop's sound settings make it.
  pa_operation* op = output ? pa_context_set_default_sink(context, uid.c_str(), nullptr, nullptr)
                            : pa_context_set_default_source(context, uid.c_str(), nullptr, nullptr);
  if (op == nullptr) return status::unspecified;
  pa_operation_unref(op);
  return status::ok;
}

}  // namespace quorbel::platform
