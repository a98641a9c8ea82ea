#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/server_graph.h"

// What the PipeWire daemon has told us about its objects, as plain data, and
// the audio facts read from it. No locking and no daemon calls here: the
// owner keeps one copy under its lock and feeds it from the registry.
namespace quorbel::platform::pw {

using Props = audio_graph::Props;
using audio_graph::boolProp;
using audio_graph::ClaimCheck;
using audio_graph::intProp;
using audio_graph::ProcessClaim;
using audio_graph::textProp;

struct NodeEntry {
  std::uint32_t id = 0;  // the registry's global id (reused by the daemon)
  std::uint64_t serial = 0;
  Props props;
  bool running = false;
};

struct ClientEntry {
  std::uint32_t id = 0;
  std::uint64_t serial = 0;
  Props props;
};

struct PortEntry {
  std::uint32_t id = 0;
  std::uint32_t node = 0;
  bool output = false;
  bool monitor = false;
  std::string channel;  // audio.channel: FL, FR, MONO, ...
  std::string name;
  std::uint32_t index = 0;  // port.id within its node and direction
};

struct LinkEntry {
  std::uint32_t id = 0;
  std::uint32_t outNode = 0;
  std::uint32_t outPort = 0;
  std::uint32_t inNode = 0;
  std::uint32_t inPort = 0;
};

// A port or a link as the registry announces it: every field from its
// properties, 0 or empty where one is missing or unreadable.
PortEntry portFrom(std::uint32_t id, const Props& props);
LinkEntry linkFrom(std::uint32_t id, const Props& props);
// The node name in a "default.audio.sink"/"default.audio.source" metadata
// value ({"name": "..."}); empty when the value says none. Any client of the
// daemon may set it.
std::string defaultNodeName(const char* value);

enum class DeviceKind { none, sink, source };
enum class StreamKind { none, playback, capture };

// One process as the daemon sees it: every stream node of one
// kernel-checked pid, or of one PulseAudio client connection. Its input
// devices are source nodes linked into its capture streams, in serial order.
struct ProcessFacts : audio_graph::ProcessFacts {
  std::uint64_t firstSerial = 0;  // orders the process list
  std::vector<std::uint32_t> playbackNodes;
};

struct Graph {
  std::map<std::uint32_t, NodeEntry> nodes;
  std::map<std::uint32_t, ClientEntry> clients;
  std::map<std::uint32_t, PortEntry> ports;
  std::map<std::uint32_t, LinkEntry> links;
  // node.name of the effective defaults, from the "default" metadata.
  std::string defaultSink;
  std::string defaultSource;
  // False when the daemon sees our own connection under another pid: its
  // pids belong to another pid namespace and name nothing here.
  bool pidsTrusted = true;
  // The graph's rate, for nodes that do not name their own.
  double clockRate = 48000.0;

  DeviceKind deviceKind(const NodeEntry& node) const;
  StreamKind streamKind(const NodeEntry& node) const;
  const NodeEntry* node(std::uint32_t id) const;
  const NodeEntry* nodeBySerial(std::uint64_t serial) const;
  // A sink or source by node.name.
  const NodeEntry* deviceByName(const std::string& name) const;
  // Sinks and sources in serial order.
  std::vector<const NodeEntry*> devices() const;
  // Channels of a device or stream: audio.channels, else its positions,
  // else its ports, else 2.
  std::uint32_t channels(const NodeEntry& node) const;
  double rate(const NodeEntry& node) const;
  // Output ports that carry the node's own audio (no monitors), by index.
  std::vector<const PortEntry*> outputPorts(std::uint32_t node) const;
  std::vector<const PortEntry*> inputPorts(std::uint32_t node) const;
  // Whether a source (not a sink's monitor) feeds this node.
  bool fedFromSource(std::uint32_t node) const;

  // The process a stream node belongs to; empty for anything else.
  std::string processKey(const NodeEntry& stream) const;
  // Every process with at least one stream node, in the order their first
  // stream appeared. A PulseAudio connection's pid is the one `proven`
  // finds for its claim (its own report may count in a sandbox's pid
  // namespace); -1 when nothing proves one.
  std::vector<ProcessFacts> processes(const ClaimCheck& proven = {}) const;

  // The claim of a PulseAudio connection: its client's
  // `application.process.id` and `application.process.binary`, else its
  // streams'; absent for other clients or an incomplete claim.
  std::optional<ProcessClaim> pulseClaim(const ClientEntry& client) const;
  // The processes whose playback a tap on `listed` takes: the listed ones,
  // and for a listed PulseAudio connection the other connections of the
  // same program (one process may open several, one to record and one to
  // play, as a browser's audio service does): those whose claims `proven`
  // finds to name the same process. Nothing is added while pids are not
  // ours.
  std::set<std::string> tapKeys(const std::set<std::string>& listed,
                                const ClaimCheck& proven) const;
};

}  // namespace quorbel::platform::pw
