// The browser's two connections, on each backend that carries PulseAudio
// connections: one table of cases, the same answers.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/audio/pipewire/pipewire_graph.h"
#include "platform/audio/pulse/pulse_world.h"
#include "tests/platform/audio/connection_claim_cases.h"

namespace quorbel::platform {
namespace {

using test::ClaimedProcess;
using test::ConnectionClaimCase;

void claimInto(pw::Props& props, const ClaimedProcess& claimed) {
  if (claimed.pid) props["application.process.id"] = *claimed.pid;
  if (claimed.binary) props["application.process.binary"] = *claimed.binary;
}

// Answers /proc's word by which connection a claim came from: a claim that
// holds names one process of this machine, the same one for the same pid
// and executable, marked replaced or not.
pw::ClaimCheck procSays(const ConnectionClaimCase& c, std::uint64_t holderSerial) {
  return [&c, holderSerial](const pw::ProcessClaim& claim) -> std::optional<std::int32_t> {
    const bool holds = claim.clientSerial == holderSerial ? c.holderHolds : c.siblingHolds;
    if (!holds) return std::nullopt;
    static std::map<std::pair<std::int32_t, std::string>, std::int32_t> hostPids;
    std::string binary = claim.binary;
    if (binary.ends_with(" (deleted)")) binary.resize(binary.size() - 10);
    const auto [it, fresh] = hostPids.try_emplace({claim.pid, binary},
                                                   static_cast<std::int32_t>(5000 + hostPids.size()));
    return it->second;
  };
}

// The holder records over connection 20 (serial 200), its sibling plays
// over 21 (201).
pw::Graph pipeWireGraph(const ConnectionClaimCase& c) {
  pw::Graph g;
  g.nodes[10] = {10, 100, {{"media.class", "Audio/Source"}, {"node.name", "mic"}}, true};
  g.ports[40] = {40, 10, true, false, "MONO", "capture_MONO", 0};
  auto connection = [&](std::uint32_t id, std::uint64_t serial, const ClaimedProcess& claimed,
                        std::uint32_t node, const char* mediaClass) {
    g.clients[id] = {id, serial, {{"client.api", "pipewire-pulse"}}};
    g.nodes[node] = {node, serial + 100, {{"media.class", mediaClass},
                                          {"client.id", std::to_string(id)}}, true};
    claimInto(c.onStreams ? g.nodes[node].props : g.clients[id].props, claimed);
  };
  connection(20, 200, c.holder, 30, "Stream/Input/Audio");
  connection(21, 201, c.sibling, 31, "Stream/Output/Audio");
  g.links[50] = {50, 10, 40, 30, 60};
  return g;
}

bool tappedOnPipeWire(const ConnectionClaimCase& c) {
  return pipeWireGraph(c).tapKeys({"pulse:200"}, procSays(c, 200)).contains("pulse:201");
}

// The holder records over client 5, its sibling plays over 6.
pa::World pulseWorld(const ConnectionClaimCase& c) {
  pa::World w;
  w.generation = 1;
  w.sources[0] = {};
  w.sources[0].index = 0;
  w.sources[0].name = "mic";
  w.sinks[1] = {};
  w.sinks[1].index = 1;
  w.sinks[1].name = "speaker";
  auto connection = [&](std::uint32_t client, const ClaimedProcess& claimed,
                        std::map<std::uint32_t, pa::StreamEntry>& streams, std::uint32_t device) {
    w.clients[client] = {client, {}};
    pa::StreamEntry& s = streams[client + 10];
    s.index = client + 10;
    s.client = client;
    s.device = device;
    claimInto(c.onStreams ? s.props : w.clients[client].props, claimed);
  };
  connection(5, c.holder, w.sourceOutputs, 0);
  connection(6, c.sibling, w.sinkInputs, 1);
  return w;
}

bool tappedOnPulseAudio(const ConnectionClaimCase& c) {
  const pa::World w = pulseWorld(c);
  const std::string holder = w.clientKey(5);
  const auto keys = w.tapKeys({holder}, procSays(c, (std::uint64_t{1} << 32) | 5));
  return keys.contains(w.clientKey(6)) && w.tappedInputs(keys, false).size() == 1;
}

TEST(ConnectionClaims, EveryBackendJoinsTheSameConnections) {
  for (const auto& c : test::connectionClaimCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tappedOnPipeWire(c), c.siblingTapped);
    EXPECT_EQ(tappedOnPulseAudio(c), c.siblingTapped);
  }
}

// The pid each backend lists the holding connection under: the one /proc
// proves for its claim, never the number it reports (a sandbox's own), and
// none without proof.
TEST(ConnectionClaims, EveryBackendListsTheHolderUnderThePidProcProves) {
  for (const auto& c : test::connectionClaimCases()) {
    SCOPED_TRACE(c.what);
    std::int32_t onPipeWire = 0;
    for (const auto& p : pipeWireGraph(c).processes(procSays(c, 200))) {
      if (p.key == "pulse:200") onPipeWire = p.pid;
    }
    const pa::World w = pulseWorld(c);
    std::int32_t onPulseAudio = 0;
    for (const auto& p : w.processes(procSays(c, (std::uint64_t{1} << 32) | 5))) {
      if (p.key == w.clientKey(5)) onPulseAudio = p.pid;
    }
    const bool proven = c.holderHolds && c.holder.pid && c.holder.pid->find_first_not_of(
                                                             "0123456789") == std::string::npos &&
                        *c.holder.pid != "0";
    if (proven) {
      EXPECT_GE(onPipeWire, 5000);
    } else {
      EXPECT_EQ(onPipeWire, -1);
    }
    EXPECT_EQ(onPulseAudio, onPipeWire);
  }
}

}  // namespace
}  // namespace quorbel::platform
