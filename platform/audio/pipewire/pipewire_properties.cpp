// What the seam's property reads take from the graph kept from the daemon's
// events, and the defaults the user sets through it.
#include <nlohmann/json.hpp>

#include "platform/audio/pipewire/pipewire_impl.h"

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

std::optional<ServerDevice> deviceOf(const pw::Graph& g, const pw::NodeEntry* node) {
  if (node == nullptr) return std::nullopt;
  const pw::DeviceKind kind = g.deviceKind(*node);
  if (kind == pw::DeviceKind::none) return std::nullopt;
  ServerDevice d;
  d.id = static_cast<AudioObjectID>(node->serial);
  d.sink = kind == pw::DeviceKind::sink;
  d.uid = pw::textProp(node->props, "node.name");
  d.name = nameOf(*node);
  d.transport = transportOf(node->props);
  d.channels = g.channels(*node);
  d.rate = g.rate(*node);
  d.running = node->running;
  return d;
}

}  // namespace

std::vector<AudioObjectID> PipeWireAudio::Impl::deviceIDsLocked() const {
  std::vector<AudioObjectID> ids;
  for (const pw::NodeEntry* node : graph.devices()) {
    ids.push_back(static_cast<AudioObjectID>(node->serial));
  }
  return ids;
}

std::optional<ServerDevice> PipeWireAudio::Impl::deviceLocked(AudioObjectID id) const {
  return deviceOf(graph, graph.nodeBySerial(id));
}

std::optional<ServerDevice> PipeWireAudio::Impl::deviceByNameLocked(const std::string& uid) const {
  return deviceOf(graph, graph.deviceByName(uid));
}

AudioObjectID PipeWireAudio::Impl::defaultDeviceLocked(bool output) const {
  const auto d = deviceByNameLocked(output ? graph.defaultSink : graph.defaultSource);
  return d && d->sink == output ? d->id : AudioObjectID{0};
}

std::vector<audio_graph::ProcessFacts> PipeWireAudio::Impl::processesLocked() const {
  std::vector<audio_graph::ProcessFacts> out;
  for (pw::ProcessFacts& p : graph.processes(
           [this](const pw::ProcessClaim& claim) { return claimChecks.proven(claim); })) {
    std::vector<std::uint32_t> devices;
    for (std::uint32_t nodeID : p.inputDevices) {
      if (const pw::NodeEntry* node = graph.node(nodeID)) {
        devices.push_back(static_cast<AudioObjectID>(node->serial));
      }
    }
    p.inputDevices = std::move(devices);
    out.push_back(std::move(p));
  }
  return out;
}

OSStatus PipeWireAudio::Impl::setDefaultDevice(bool output, const std::string& uid) {
  pw_metadata* metadata = nullptr;
  {
    std::lock_guard lock(mutex);
    if (defaultMetadata == nullptr || defaultMetadata->proxy == nullptr) {
      return status::unsupported;
    }
    metadata = reinterpret_cast<pw_metadata*>(defaultMetadata->proxy);
  }
  // The user's choice; the session manager makes it the default.
  const std::string value = nlohmann::json{{"name", uid}}.dump();
  pw_metadata_set_property(metadata, PW_ID_CORE,
                           output ? "default.configured.audio.sink" : "default.configured.audio.source",
                           "Spa:String:JSON", value.c_str());
  return status::ok;
}

}  // namespace quorbel::platform
