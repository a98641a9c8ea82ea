// Every property the audio daemon reports is written by whoever made the
// object: a program names its own streams, and a PulseAudio client reports
// its own pid and binary. The input builds a graph of nodes, clients, ports
// and links from such property dictionaries (known keys with any values,
// and any keys), as the registry hands them over, and asks it everything the
// backend asks.
//
// The properties: every stream node belongs to exactly one process, under
// the key the graph gives that node; a pid is either unknown or a real pid,
// and one read from the key is the key's; devices, inputs and claims name
// what exists; taps only ever add other connections of a listed program;
// the same question gets the same answer; nothing crashes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/pipewire/pipewire_graph.h"

namespace pw = quorbel::platform::pw;

namespace {

// Says which property failed, so that a reproducer explains itself.
void checkAt(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "pipewire_graph_fuzz.cpp:%d: %s\n", line, what);
  std::abort();
}
#define check(ok) checkAt((ok), #ok, __LINE__)

constexpr const char* kKeys[] = {
    "media.class",         "node.name",       "node.description",  "client.id",
    "client.api",          "pipewire.sec.pid", "application.id",   "application.process.id",
    "application.process.binary", "pipewire.access.portal.app_id", "audio.channels",
    "audio.position",      "audio.rate",      "object.serial",     "node.id",
    "port.direction",      "port.monitor",    "audio.channel",     "port.name",
    "port.id",             "link.output.node", "link.output.port", "link.input.node",
    "link.input.port",
};
constexpr const char* kValues[] = {
    "Stream/Output/Audio", "Stream/Input/Audio", "Audio/Sink", "Audio/Source", "Audio/Source/Virtual",
    "pipewire-pulse", "out", "in", "true", "1", "0", "-1", "2147483647", "2147483648",
    "9223372036854775807", "-9223372036854775808", "18446744073709551615", "[ FL FR ]", "FL,FR,FC",
    "48000", "999", "1000000", "1000001", "firefox", "", " ", "+1", "0x10", "1e3",
};

pw::Props props(FuzzedDataProvider& in) {
  pw::Props out;
  const int count = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count; ++i) {
    const std::string key = in.ConsumeBool() ? std::string(in.PickValueInArray(kKeys)) : in.ConsumeRandomLengthString(24);
    std::string value;
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0: value = in.PickValueInArray(kValues); break;
      case 1: value = std::to_string(in.ConsumeIntegralInRange<std::int64_t>(-3, 40)); break;
      default: value = in.ConsumeRandomLengthString(24); break;
    }
    out[key] = value;
  }
  return out;
}

std::uint64_t serialOf(const pw::Props& p, std::uint32_t id) {
  // As the backend numbers objects: the daemon's own serial, else the id.
  if (auto own = pw::intProp(p, "object.serial"); own && *own > 0) return static_cast<std::uint64_t>(*own);
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  pw::Graph g;
  g.pidsTrusted = in.ConsumeBool();
  const int objects = in.ConsumeIntegralInRange(0, 24);
  for (int i = 0; i < objects && in.remaining_bytes() > 0; ++i) {
    // Small ids, so that objects meet: a link names nodes and ports that exist.
    const auto id = in.ConsumeIntegralInRange<std::uint32_t>(0, 15);
    const int kind = in.ConsumeIntegralInRange(0, 3);
    pw::Props p = props(in);
    switch (kind) {
      case 0: {
        pw::NodeEntry& node = g.nodes[id];
        node.id = id;
        node.serial = serialOf(p, id);
        node.props = std::move(p);
        node.running = in.ConsumeBool();
        break;
      }
      case 1: {
        pw::ClientEntry& client = g.clients[id];
        client.id = id;
        client.serial = serialOf(p, id);
        client.props = std::move(p);
        break;
      }
      case 2: {
        const pw::PortEntry port = pw::portFrom(id, p);
        check(port.id == id);
        g.ports[id] = port;
        break;
      }
      default: {
        const pw::LinkEntry link = pw::linkFrom(id, p);
        check(link.id == id);
        g.links[id] = link;
        break;
      }
    }
  }
  const std::string sinkValue = in.ConsumeRandomLengthString(48);
  g.defaultSink = pw::defaultNodeName(sinkValue.c_str());
  g.defaultSource = pw::defaultNodeName(in.ConsumeBool() ? R"({"name":"mic"})" : nullptr);

  // Devices: sinks and sources only, in serial order, found again by name.
  const auto devices = g.devices();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    check(g.deviceKind(*devices[i]) != pw::DeviceKind::none);
    if (i > 0) check(devices[i - 1]->serial <= devices[i]->serial);
  }
  (void)g.deviceByName(g.defaultSink);
  for (const auto& [id, node] : g.nodes) {
    check(g.channels(node) >= 1);
    const double rate = g.rate(node);
    check(rate == g.clockRate || (rate >= 1000 && rate <= 1'000'000));
    if (const auto* named = g.deviceByName(pw::textProp(node.props, "node.name").value_or(""))) {
      check(g.deviceKind(*named) != pw::DeviceKind::none);
    }
    (void)g.fedFromSource(id);
  }

  // Processes: each stream node in exactly one, under its own key.
  const auto processes = g.processes([](const pw::ProcessClaim& c) -> std::optional<std::int32_t> {
    if (c.binary == "firefox") return std::nullopt;
    return c.pid % 1000 + 1;
  });
  std::set<std::string> keys;
  std::map<std::uint32_t, int> playbackSeen;
  for (std::size_t i = 0; i < processes.size(); ++i) {
    const auto& p = processes[i];
    check(!p.key.empty() && keys.insert(p.key).second);
    if (i > 0) check(processes[i - 1].firstSerial <= p.firstSerial);
    check(p.pid == -1 || p.pid > 0);
    if (p.key.rfind("pid:", 0) == 0) check(p.key == "pid:" + std::to_string(p.pid));
    if (!g.pidsTrusted) check(p.pid == -1 && p.key.rfind("pid:", 0) != 0);
    if (p.bundleID) check(!p.bundleID->empty());
    for (std::uint32_t node : p.playbackNodes) {
      ++playbackSeen[node];
      const auto* n = g.node(node);
      check(n != nullptr && g.streamKind(*n) == pw::StreamKind::playback && g.processKey(*n) == p.key);
    }
    for (std::uint32_t source : p.inputDevices) {
      const auto* n = g.node(source);
      check(n != nullptr && g.deviceKind(*n) == pw::DeviceKind::source);
    }
  }
  std::size_t streams = 0;
  for (const auto& [id, node] : g.nodes) {
    const std::string key = g.processKey(node);
    check(key == g.processKey(node));
    if (g.streamKind(node) == pw::StreamKind::none) {
      check(key.empty());
      continue;
    }
    ++streams;
    check(keys.contains(key));
    if (g.streamKind(node) == pw::StreamKind::playback) check(playbackSeen[id] == 1);
  }
  check(keys.size() <= streams);

  // Claims and taps: a claim is a whole one; a tap adds only connections
  // whose claim equals a listed one's.
  std::set<std::string> listed;
  for (const auto& [id, client] : g.clients) {
    const auto claim = g.pulseClaim(client);
    if (claim) {
      check(claim->pid > 0 && !claim->binary.empty() && claim->clientSerial == client.serial);
      check(pw::textProp(client.props, "client.api") == "pipewire-pulse");
    }
    if (in.ConsumeBool()) listed.insert("pulse:" + std::to_string(client.serial));
  }
  if (in.ConsumeBool()) listed.insert("pid:42");
  const bool acceptAll = in.ConsumeBool();
  // Proof maps a claim to a process here; several claims (a sandbox's pids)
  // may name the same one.
  const pw::ClaimCheck holds = [&](const pw::ProcessClaim& c) -> std::optional<std::int32_t> {
    if (!acceptAll && c.binary == "firefox") return std::nullopt;
    return c.pid % 1000 + 1;
  };
  const auto taps = g.tapKeys(listed, holds);
  check(std::includes(taps.begin(), taps.end(), listed.begin(), listed.end()));
  if (!g.pidsTrusted) check(taps == listed);
  for (const auto& key : taps) {
    if (listed.contains(key)) continue;
    check(key.rfind("pulse:", 0) == 0);
    // Some connection under that key (the daemon's serials are unique, the
    // input's need not be) carries a claim proven to name the process a
    // listed one's names.
    bool matched = false;
    for (const auto& [id, client] : g.clients) {
      if ("pulse:" + std::to_string(client.serial) != key) continue;
      const auto claim = g.pulseClaim(client);
      const auto process = claim ? holds(*claim) : std::nullopt;
      if (!process) continue;
      for (const auto& [otherId, other] : g.clients) {
        if (!listed.contains("pulse:" + std::to_string(other.serial))) continue;
        const auto otherClaim = g.pulseClaim(other);
        if (otherClaim && holds(*otherClaim) == process) {
          matched = true;
        }
      }
    }
    check(matched);
  }
  check(g.tapKeys(listed, holds) == taps);
  return 0;
}
