// Facts read from what the PipeWire daemon said, including what a client
// may say wrongly: no daemon needed.
#include <gtest/gtest.h>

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

TEST(PipeWireGraph, NamesProcessesByKernelPidOrByPulseConnection) {
  const auto all = world().processes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].key, "pid:4242");
  EXPECT_EQ(all[0].pid, 4242);
  EXPECT_EQ(all[0].bundleID, "callapp");
  EXPECT_TRUE(all[0].runningInput);
  EXPECT_FALSE(all[0].runningOutput);
  EXPECT_EQ(all[0].inputDevices, std::vector<std::uint32_t>{mic});
  // The pulse server's pid is not the player's: its own report names it.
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
    ASSERT_NO_THROW(all = g.processes());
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

}  // namespace
}  // namespace quorbel::platform::pw
