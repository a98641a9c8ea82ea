// Facts read from what the PipeWire daemon said, including what a client
// may say wrongly: no daemon needed.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "platform/audio/pipewire/pipewire_graph.h"

namespace quorbel::platform::pw {
namespace {

constexpr std::uint32_t speaker = 10;
constexpr std::uint32_t mic = 11;
constexpr std::uint32_t nativeClient = 20;
constexpr std::uint32_t pulseClient = 21;
constexpr std::uint32_t capture = 30;
constexpr std::uint32_t playback = 31;

// A speaker, a microphone, a native client and a PulseAudio client, each
// with one stream; the capture stream is linked from the microphone.
Graph world() {
  Graph g;
  g.nodes[speaker] = {speaker, 100, {{"media.class", "Audio/Sink"}, {"node.name", "spk"}}, true};
  g.nodes[mic] = {mic, 101, {{"media.class", "Audio/Source"}, {"node.name", "mic"}}, true};
  g.clients[nativeClient] = {nativeClient, 200, {{"pipewire.sec.pid", "4242"},
                                                 {"application.process.binary", "callapp"}}};
  g.clients[pulseClient] = {pulseClient, 201, {{"pipewire.sec.pid", "77"},
                                               {"client.api", "pipewire-pulse"}}};
  g.nodes[capture] = {capture, 300, {{"media.class", "Stream/Input/Audio"},
                                     {"client.id", "20"}}, true};
  g.nodes[playback] = {playback, 301, {{"media.class", "Stream/Output/Audio"}, {"client.id", "21"},
                                       {"application.process.id", "555"},
                                       {"application.process.binary", "player"}}, true};
  g.ports[40] = {40, mic, true, false, "MONO", "capture_MONO", 0};
  g.ports[41] = {41, speaker, true, true, "FL", "monitor_FL", 0};
  g.links[50] = {50, mic, 40, capture, 60};
  return g;
}

const ProcessFacts* find(const std::vector<ProcessFacts>& all, const std::string& prefix) {
  for (const auto& p : all) {
    if (p.key.rfind(prefix, 0) == 0) return &p;
  }
  return nullptr;
}

// What /proc proves of PulseAudio claims here: each reported pid and name
// that names a process, and the process's pid on this machine. A sandboxed
// program counts its pids in a namespace of its own (2 is 900 here).
std::optional<std::int32_t> provenOnThisMachine(const ProcessClaim& claim) {
  static const std::map<std::pair<std::int32_t, std::string>, std::int32_t> processes{
      {{555, "player"}, 555},      {{900, "chromium"}, 900}, {{900, "chromium (deleted)"}, 900},
      {{901, "player"}, 901},      {{2, "chromium"}, 900},   {{3, "chromium"}, 950},
  };
  const auto it = processes.find({claim.pid, claim.binary});
  if (it == processes.end()) return std::nullopt;
  return it->second;
}

TEST(PipeWireGraph, NamesProcessesByKernelPidOrByPulseConnection) {
  const auto all = world().processes(provenOnThisMachine);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].key, "pid:4242");
  EXPECT_EQ(all[0].pid, 4242);
  EXPECT_EQ(all[0].bundleID, "callapp");
  EXPECT_TRUE(all[0].runningInput);
  EXPECT_FALSE(all[0].runningOutput);
  EXPECT_EQ(all[0].inputDevices, std::vector<std::uint32_t>{mic});
  // The pulse server's pid is not the player's: its own report, proven,
  // names it.
  EXPECT_EQ(all[1].key, "pulse:201");
  EXPECT_EQ(all[1].pid, 555);
  EXPECT_EQ(all[1].bundleID, "player");
  EXPECT_TRUE(all[1].runningOutput);
}

// What a client or the daemon may get wrong, and what is left of the facts.
struct BadInput {
  const char* what;
  void (*change)(Graph&);
  const char* nativeKey;
  std::int32_t nativePid;
  std::int32_t pulsePid;
  bool holdsMic;
};

const BadInput badInputs[] = {
    {"a pid that is not a number", [](Graph& g) { g.clients[nativeClient].props["pipewire.sec.pid"] = "42x"; },
     "client:200", -1, 555, true},
    {"a self-reported pid of the wrong type",
     [](Graph& g) { g.nodes[playback].props["application.process.id"] = "-3"; }, "pid:4242", 4242, -1,
     true},
    {"the client went away mid-lookup", [](Graph& g) { g.clients.erase(nativeClient); }, "node:300",
     -1, 555, true},
    {"pids of another namespace", [](Graph& g) { g.pidsTrusted = false; }, "client:200", -1, -1,
     true},
    {"a capture stream fed by the speaker's monitor",
     [](Graph& g) { g.links[50] = {50, speaker, 41, capture, 60}; }, "pid:4242", 4242, 555, false},
    {"a capture stream that is not running", [](Graph& g) { g.nodes[capture].running = false; },
     "pid:4242", 4242, 555, false},
    {"a microphone that went away", [](Graph& g) { g.nodes.erase(mic); }, "pid:4242", 4242, 555,
     false},
};

TEST(PipeWireGraph, BadInputLeavesFactsAbsentNeverThrows) {
  for (const auto& c : badInputs) {
    SCOPED_TRACE(c.what);
    Graph g = world();
    c.change(g);
    std::vector<ProcessFacts> all;
    ASSERT_NO_THROW(all = g.processes(provenOnThisMachine));
    const ProcessFacts* native = find(all, c.nativeKey);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->pid, c.nativePid);
    EXPECT_EQ(native->runningInput, c.holdsMic);
    const ProcessFacts* pulse = find(all, "pulse:");
    ASSERT_NE(pulse, nullptr);
    EXPECT_EQ(pulse->pid, c.pulsePid);
  }
}

TEST(PipeWireGraph, DeviceChannelsAndRatesFallBackWhenPropsAreWrong) {
  Graph g = world();
  EXPECT_EQ(g.channels(g.nodes[speaker]), 2u);  // nothing said: stereo
  g.nodes[speaker].props["audio.channels"] = "two";
  g.nodes[speaker].props["audio.position"] = "[ FL FR RL RR ]";
  EXPECT_EQ(g.channels(g.nodes[speaker]), 4u);
  EXPECT_EQ(g.channels(g.nodes[mic]), 1u);  // its one port
  g.nodes[mic].props["audio.rate"] = "44100";
  EXPECT_EQ(g.rate(g.nodes[mic]), 44100.0);
  g.nodes[mic].props["audio.rate"] = "fast";
  EXPECT_EQ(g.rate(g.nodes[mic]), 48000.0);
  EXPECT_EQ(g.deviceByName("mic"), &g.nodes[mic]);
  EXPECT_EQ(g.deviceByName(""), nullptr);
  EXPECT_EQ(g.devices().size(), 2u);
}

// A browser's audio service: one process with two PulseAudio connections,
// "input" holding the microphone and the other playing the far side; and
// another program's connection playing beside it.
constexpr std::uint32_t browserInput = 22;
constexpr std::uint32_t browserOutput = 23;
constexpr std::uint32_t otherPlayer = 24;

Graph browserWorld() {
  Graph g = world();
  auto pulse = [&](std::uint32_t id, std::uint64_t serial, const char* name, const char* pid,
                   const char* binary) {
    g.clients[id] = {id, serial, {{"pipewire.sec.pid", "77"}, {"client.api", "pipewire-pulse"},
                                  {"application.name", name}, {"application.process.id", pid},
                                  {"application.process.binary", binary}}};
  };
  pulse(browserInput, 202, "Chromium input", "900", "chromium");
  pulse(browserOutput, 203, "Chromium", "900", "chromium");
  pulse(otherPlayer, 204, "Music", "901", "player");
  g.nodes[32] = {32, 302, {{"media.class", "Stream/Input/Audio"}, {"client.id", "22"}}, true};
  g.nodes[33] = {33, 303, {{"media.class", "Stream/Output/Audio"}, {"client.id", "23"}}, true};
  g.nodes[34] = {34, 304, {{"media.class", "Stream/Output/Audio"}, {"client.id", "24"}}, true};
  g.links[51] = {51, mic, 40, 32, 61};
  return g;
}

TEST(PipeWireGraph, ATapOnAPulseConnectionTakesItsProgramsOtherConnections) {
  const std::set<std::string> holder{"pulse:202"};
  const ClaimCheck proven = provenOnThisMachine;
  const ClaimCheck refuted = [](const ProcessClaim&) -> std::optional<std::int32_t> {
    return std::nullopt;
  };
  auto claim = [](Graph& g, std::uint32_t client, const char* pid, const char* binary) {
    g.clients[client].props["application.process.id"] = pid;
    g.clients[client].props["application.process.binary"] = binary;
  };
  struct Case {
    const char* what;
    std::function<void(Graph&)> change;
    ClaimCheck proven;
    std::set<std::string> keys;
  };
  const Case cases[] = {
      {"the same program's playback connection", [](Graph&) {}, proven,
       {"pulse:202", "pulse:203"}},
      {"its claim only on its streams",
       [](Graph& g) {
         g.clients[browserOutput].props.erase("application.process.id");
         g.clients[browserOutput].props.erase("application.process.binary");
         g.nodes[33].props["application.process.id"] = "900";
         g.nodes[33].props["application.process.binary"] = "chromium";
       },
       proven, {"pulse:202", "pulse:203"}},
      {"playback opened after the program was updated",
       [&](Graph& g) { claim(g, browserOutput, "900", "chromium (deleted)"); }, proven,
       {"pulse:202", "pulse:203"}},
      {"both connections of a sandboxed program",
       [&](Graph& g) {
         claim(g, browserInput, "2", "chromium");
         claim(g, browserOutput, "2", "chromium");
       },
       proven, {"pulse:202", "pulse:203"}},
      {"another sandbox's process under the same name",
       [&](Graph& g) {
         claim(g, browserInput, "2", "chromium");
         claim(g, browserOutput, "3", "chromium");
       },
       proven, {"pulse:202"}},
      {"claims that /proc refutes", [](Graph&) {}, refuted, {"pulse:202"}},
      {"the holder's own claim refuted", [](Graph&) {},
       [&](const ProcessClaim& c) { return c.clientSerial != 202 ? proven(c) : std::nullopt; },
       {"pulse:202"}},
      {"the sibling's claim refuted", [](Graph&) {},
       [&](const ProcessClaim& c) { return c.clientSerial != 203 ? proven(c) : std::nullopt; },
       {"pulse:202"}},
      {"the same pid under another name",
       [&](Graph& g) { claim(g, browserOutput, "900", "player"); }, proven, {"pulse:202"}},
      {"the same name under another pid",
       [&](Graph& g) { claim(g, browserOutput, "901", "chromium"); }, proven, {"pulse:202"}},
      {"a holder that claims nothing",
       [](Graph& g) { g.clients[browserInput].props.erase("application.process.id"); }, proven,
       {"pulse:202"}},
      {"a sibling that is no PulseAudio connection",
       [](Graph& g) { g.clients[browserOutput].props.erase("client.api"); }, proven, {"pulse:202"}},
      {"pids of another namespace", [](Graph& g) { g.pidsTrusted = false; }, proven, {"pulse:202"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = browserWorld();
    c.change(g);
    EXPECT_EQ(g.tapKeys(holder, c.proven), c.keys);
  }
}

TEST(PipeWireGraph, EachPulseConnectionStaysItsOwnProcessForNamingAndHolding) {
  const auto all = browserWorld().processes(provenOnThisMachine);
  const ProcessFacts* input = find(all, "pulse:202");
  const ProcessFacts* output = find(all, "pulse:203");
  ASSERT_NE(input, nullptr);
  ASSERT_NE(output, nullptr);
  EXPECT_TRUE(input->runningInput);
  EXPECT_FALSE(input->runningOutput);
  EXPECT_FALSE(output->runningInput);
  EXPECT_EQ(input->pid, 900);
  EXPECT_EQ(input->bundleID, "chromium");
  // A native holder's tap is its pid's streams, nothing more.
  EXPECT_EQ(browserWorld().tapKeys({"pid:4242"}, provenOnThisMachine),
            std::set<std::string>{"pid:4242"});
}

// A PulseAudio connection's pid and name as the holder's: what /proc proves
// of its report, never the report itself; a program updated while it runs
// keeps its plain name.
TEST(PipeWireGraph, APulseConnectionIsNamedByWhatThisMachineProves) {
  struct Case {
    const char* what;
    const char* pid;
    const char* binary;
    ClaimCheck proven;
    std::int32_t holderPid;
    const char* holderName;
  };
  const Case cases[] = {
      {"a report as it is", "900", "chromium", provenOnThisMachine, 900, "chromium"},
      {"a program updated while it runs", "900", "chromium (deleted)", provenOnThisMachine, 900,
       "chromium"},
      {"a pid of a sandbox's own namespace", "2", "chromium", provenOnThisMachine, 900, "chromium"},
      {"a report nothing proves", "1", "chromium", provenOnThisMachine, -1, "chromium"},
      {"no proof asked for", "900", "chromium", {}, -1, "chromium"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = browserWorld();
    g.clients[browserInput].props["application.process.id"] = c.pid;
    g.clients[browserInput].props["application.process.binary"] = c.binary;
    const auto all = g.processes(c.proven);
    const ProcessFacts* input = find(all, "pulse:202");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->pid, c.holderPid);
    EXPECT_EQ(input->bundleID, c.holderName);
  }
}

}  // namespace
}  // namespace quorbel::platform::pw
