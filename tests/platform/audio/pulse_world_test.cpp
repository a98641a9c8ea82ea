// Facts read from what a PulseAudio server said, including what a client
// may say wrongly: no server needed.
#include <gtest/gtest.h>

#include <vector>

#include "platform/audio/pulse/pulse_fifo.h"
#include "platform/audio/pulse/pulse_world.h"

namespace quorbel::platform::pa {
namespace {

constexpr std::uint32_t mic = 1;
constexpr std::uint32_t speakerMonitor = 2;
constexpr std::uint32_t speaker = 0;

// A speaker with its monitor, a microphone, and no one yet.
World world() {
  World w;
  w.generation = 3;
  w.sinks[speaker].index = speaker;
  w.sinks[speaker].name = "spk";
  w.sinks[speaker].monitorSource = "spk.monitor";
  w.sources[mic].index = mic;
  w.sources[mic].name = "mic";
  w.sources[speakerMonitor].index = speakerMonitor;
  w.sources[speakerMonitor].name = "spk.monitor";
  w.sources[speakerMonitor].monitorOf = speaker;
  return w;
}

void stream(std::map<std::uint32_t, StreamEntry>& into, std::uint32_t index, std::uint32_t client,
            std::uint32_t device, bool corked = false, Props props = {}) {
  into[index] = {index, client, device, std::move(props), corked};
}

const ProcessFacts* find(const std::vector<ProcessFacts>& all, const std::string& key) {
  for (const auto& p : all) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

TEST(PulseWorld, OnlyRecordingFromARealSourceHoldsTheMicrophone) {
  struct Case {
    const char* what;
    std::uint32_t source;
    bool corked;
    bool holds;
    std::vector<std::uint32_t> devices;
  };
  const Case cases[] = {
      {"the microphone", mic, false, true, {mic}},
      {"the microphone, paused", mic, true, false, {mic}},
      {"the speaker's monitor", speakerMonitor, false, false, {}},
      {"a source that went away", 9, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w = world();
    w.clients[7] = {7, {}};
    stream(w.sourceOutputs, 40, 7, c.source, c.corked);
    const auto all = w.processes();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].runningInput, c.holds);
    EXPECT_FALSE(all[0].runningOutput);
    EXPECT_EQ(all[0].inputDevices, c.devices);
  }
}

// A connection names its process by what it or its streams say; its pid is
// the one /proc proves for that report (here the reported one plus 10000,
// as for a sandbox's), none without proof.
TEST(PulseWorld, NamesAProcessByWhatItsConnectionOrItsStreamsSay) {
  struct Case {
    const char* what;
    Props client;
    Props stream;
    std::int32_t pid;
    std::optional<std::string> bundle;
  };
  const Case cases[] = {
      {"its connection", {{"application.process.id", "4242"}, {"application.process.binary", "zoom"}},
       {}, 14242, "zoom"},
      {"an application id first", {{"application.id", "org.example.call"},
                                   {"application.process.binary", "call"}}, {}, -1,
       "org.example.call"},
      {"only its stream", {}, {{"application.process.id", "77"}, {"application.process.binary", "mpv"}},
       10077, "mpv"},
      {"a pid that is no pid", {{"application.process.id", "-5"}}, {{"application.process.id", "x"}},
       -1, std::nullopt},
      {"a report /proc refutes", {{"application.process.id", "4242"},
                                  {"application.process.binary", "refuted"}}, {}, -1, "refuted"},
      {"a program updated while it runs", {{"application.process.id", "900"},
                                           {"application.process.binary", "chromium (deleted)"}},
       {}, 10900, "chromium"},
  };
  const ClaimCheck proc = [](const ProcessClaim& claim) -> std::optional<std::int32_t> {
    if (claim.binary == "refuted") return std::nullopt;
    return claim.pid + 10000;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w = world();
    w.clients[7] = {7, c.client};
    stream(w.sinkInputs, 50, 7, speaker, false, c.stream);
    const auto all = w.processes(proc);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].pid, c.pid);
    EXPECT_EQ(all[0].bundleID, c.bundle);
    EXPECT_TRUE(all[0].runningOutput);
    EXPECT_EQ(w.processes()[0].pid, -1) << "no proof asked for";
  }
}

TEST(PulseWorld, ConnectionsAreProcessesInTheOrderTheyCameAndModulesStreamsTheirOwn) {
  World w = world();
  w.clients[9] = {9, {}};
  w.clients[4] = {4, {}};
  stream(w.sinkInputs, 60, 9, speaker);
  stream(w.sourceOutputs, 61, 9, mic);
  stream(w.sinkInputs, 62, 4, speaker, true);
  stream(w.sinkInputs, 63, kNone, speaker);  // a loopback module's own
  const auto all = w.processes();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].key, "client:3:4");
  EXPECT_FALSE(all[0].runningOutput);
  EXPECT_EQ(all[1].key, "client:3:9");
  EXPECT_TRUE(all[1].runningInput);
  EXPECT_TRUE(all[1].runningOutput);
  EXPECT_EQ(all[1].sinkInputs, std::vector<std::uint32_t>{60});
  EXPECT_EQ(all[2].key, "sink-input:3:63");

  // A restarted server counts from 0 again: its keys are new ones.
  World next = w;
  next.generation = 4;
  EXPECT_EQ(find(next.processes(), "client:3:9"), nullptr);
  EXPECT_NE(find(next.processes(), "client:4:9"), nullptr);
}

TEST(PulseWorld, ATapTakesItsProcessesInputsOrEveryoneElsesButNeverOurOwn) {
  World w = world();
  w.ownClient = 1;
  for (std::uint32_t client : {1u, 2u, 3u}) {
    w.clients[client] = {client, {}};
    stream(w.sinkInputs, 70 + client, client, speaker);
  }
  auto indexes = [&](const std::set<std::string>& keys, bool exclusive) {
    std::vector<std::uint32_t> out;
    for (const StreamEntry* s : w.tappedInputs(keys, exclusive)) out.push_back(s->index);
    return out;
  };
  EXPECT_EQ(indexes({w.clientKey(2)}, false), std::vector<std::uint32_t>{72});
  EXPECT_EQ(indexes({w.clientKey(2)}, true), std::vector<std::uint32_t>{73});
  EXPECT_EQ(indexes({}, true), (std::vector<std::uint32_t>{72, 73}));
  EXPECT_EQ(indexes({w.clientKey(1)}, false), std::vector<std::uint32_t>{});
}

// Frames pass through in order across the ring's end; a full ring gives up
// its oldest; a short one pads with silence.
TEST(PulseFrameFifo, KeepsOrderAcrossItsEndAndGivesUpTheOldestWhenFull) {
  FrameFifo fifo(4, 2);
  const float a[] = {1, 1, 2, 2, 3, 3};
  fifo.push(a, 3);
  float out[8] = {};
  EXPECT_EQ(fifo.pop(out, 2), 2u);
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1, 1, 2, 2}));
  const float b[] = {4, 4, 5, 5, 6, 6, 7, 7};
  fifo.push(b, 4);  // 3 4 5 6 7: one too many, 3 goes
  fifo.push(nullptr, 0);
  EXPECT_EQ(fifo.frames(), 4u);
  EXPECT_EQ(fifo.pop(out, 4), 4u);
  EXPECT_EQ(std::vector<float>(out, out + 8), (std::vector<float>{4, 4, 5, 5, 6, 6, 7, 7}));
  fifo.push(nullptr, 1);  // a hole: silence
  fifo.push(a, 1);
  std::fill(std::begin(out), std::end(out), 9.0f);
  EXPECT_EQ(fifo.pop(out, 4), 2u);
  EXPECT_EQ(std::vector<float>(out, out + 8), (std::vector<float>{0, 0, 1, 1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace quorbel::platform::pa
