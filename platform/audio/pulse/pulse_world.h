#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/server_graph.h"

// What a PulseAudio server has told us about its devices, clients and
// streams, as plain data, and the audio facts read from it. No locking and
// no server calls here: the owner keeps one copy under its lock and feeds it
// from the server's introspection answers.
namespace quorbel::platform::pa {

using Props = audio_graph::Props;
using audio_graph::ClaimCheck;
using audio_graph::ProcessClaim;

inline constexpr std::uint32_t kNone = UINT32_MAX;

// A sink or a source. Sources include every sink's monitor, which carries
// what the sink plays and is no microphone.
struct DeviceEntry {
  std::uint32_t index = kNone;  // the server's own, never reused while it runs
  std::uint32_t objectID = 0;   // ours, never reused at all
  std::string name;
  std::string description;
  Props props;
  std::uint32_t channels = 2;
  std::uint32_t rate = 48000;
  bool running = false;
  std::uint32_t monitorOf = kNone;       // sources: the sink it monitors
  std::string monitorSource;             // sinks: their monitor's name
};

struct ClientEntry {
  std::uint32_t index = kNone;
  Props props;
};

// A sink input (something playing) or a source output (something recording).
struct StreamEntry {
  std::uint32_t index = kNone;
  std::uint32_t client = kNone;  // kNone for a module's own stream
  std::uint32_t device = kNone;  // the sink or source it is attached to
  Props props;
  bool corked = false;
};

// One process as the server sees it: the streams of one client connection
// (a PulseAudio client names its own process, and only /proc can prove
// it), or a module's stream of its own. Its input devices are the real
// sources its recording streams are attached to, by index.
struct ProcessFacts : audio_graph::ProcessFacts {
  std::uint32_t order = 0;  // orders the process list
  std::vector<std::uint32_t> sinkInputs;
};

struct World {
  std::map<std::uint32_t, DeviceEntry> sinks;
  std::map<std::uint32_t, DeviceEntry> sources;
  std::map<std::uint32_t, ClientEntry> clients;
  std::map<std::uint32_t, StreamEntry> sinkInputs;
  std::map<std::uint32_t, StreamEntry> sourceOutputs;
  std::string defaultSink;
  std::string defaultSource;
  // Tells the keys of one server apart from those of the one before.
  std::uint64_t generation = 0;
  // Our own connection: never a process whose playback we take.
  std::uint32_t ownClient = kNone;

  const DeviceEntry* sinkByName(const std::string& name) const;
  // A real source (no monitor) by name.
  const DeviceEntry* sourceByName(const std::string& name) const;
  bool isRealSource(std::uint32_t sourceIndex) const;

  // The process a stream belongs to.
  std::string processKey(const StreamEntry& stream, bool playback) const;
  std::string clientKey(std::uint32_t client) const;
  // Every process with at least one stream, in the order its connection
  // (or its first stream) appeared. A connection's pid is the one `proven`
  // finds for its claim (its own report may count in a sandbox's pid
  // namespace); -1 when nothing proves one, and for a module's stream.
  std::vector<ProcessFacts> processes(const ClaimCheck& proven = {}) const;

  // What a connection says of its process: its own `application.process.id`
  // and `application.process.binary`, else its streams'; absent when
  // incomplete.
  std::optional<ProcessClaim> claim(const ClientEntry& client) const;
  // The processes whose playback a tap on `listed` takes: the listed ones,
  // and the other connections of the same program (a browser records over
  // one and plays over another), found by an equal claim that `holds`
  // accepts on both sides.
  std::set<std::string> tapKeys(const std::set<std::string>& listed,
                                const ClaimCheck& holds) const;
  // The sink inputs a tap takes: those of `keys`, or with `exclusive` every
  // one but theirs; never our own.
  std::vector<const StreamEntry*> tappedInputs(const std::set<std::string>& keys,
                                               bool exclusive) const;
};

}  // namespace quorbel::platform::pa
