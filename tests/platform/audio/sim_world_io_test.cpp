#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/manual_loop.h"

namespace quorbel::platform {
namespace {

struct Cycle {
  AudioTimeStamp now;
  AudioTimeStamp input;
  std::vector<std::vector<float>> buffers;  // samples of each buffer
  std::vector<std::uint32_t> channels;
};

// A real-time world's speaker with 1 ms cycles and an aggregate over a
// global tap on it; 0 when the world refuses either.
AudioObjectID liveAggregate(SimAudioWorld& live, const std::string& uid) {
  SimDeviceSpec spk;
  spk.uid = "spk";
  spk.outputChannels = {2};
  spk.bufferFrames = 48;
  live.addDevice(spk);
  AudioObjectID tap = 0, agg = 0;
  auto description = TapDescription::stereoGlobalExcluding({});
  if (live.createProcessTap(description, tap) != status::ok) return 0;
  AggregateDeviceDescription d;
  d.uid = uid;
  d.mainSubDevice = "spk";
  d.subDevices = {{"spk", false}};
  d.taps = {{description.uuid, true}};
  if (live.createAggregateDevice(d, agg) != status::ok) return 0;
  return agg;
}

class SimWorldIO : public ::testing::Test {
 protected:
  SimWorldIO() {
    SimDeviceSpec speaker;
    speaker.uid = "spk";
    speaker.outputChannels = {2};
    speaker.inputChannels = {1};  // a headset-like output with its own input
    speaker.nominalRate = 48000;
    speaker.actualRate = 44100;
    speaker.bufferFrames = 441;
    speaker.input = Signal::tone(250, 0.1);
    world.addDevice(speaker);

    SimDeviceSpec mic;
    mic.uid = "mic";
    mic.inputChannels = {1};
    mic.input = Signal::tone(300, 0.3);
    world.addDevice(mic);

    SimProcessSpec a;
    a.pid = 1;
    a.runningOutput = true;
    a.output = Signal::tone(440, 0.5);
    procA = world.addProcess(a);
    SimProcessSpec b;
    b.pid = 2;
    b.runningOutput = true;
    b.output = Signal::tone(1000, 0.25);
    procB = world.addProcess(b);
    SimProcessSpec quiet;  // plays nothing, so no tap hears it
    quiet.pid = 3;
    quiet.output = Signal::tone(2000, 0.9);
    world.addProcess(quiet);
  }

  // A tap, an aggregate on it and a started IO proc that records cycles.
  AudioObjectID startAggregate(TapDescription tap, bool withMic = true) {
    AudioObjectID tapID = 0;
    EXPECT_EQ(world.createProcessTap(tap, tapID), status::ok);
    AggregateDeviceDescription d;
    d.uid = "agg-" + std::to_string(tapID);
    d.name = "agg";
    d.mainSubDevice = "spk";
    d.subDevices = {{"spk", false}};
    if (withMic) d.subDevices.push_back({"mic", true});
    d.taps = {{tap.uuid, true}};
    AudioObjectID agg = 0;
    EXPECT_EQ(world.createAggregateDevice(d, agg), status::ok);
    EXPECT_EQ(world.createIOProcID(agg, record(), proc), status::ok);
    EXPECT_EQ(world.deviceStart(agg, proc), status::ok);
    return agg;
  }

  AudioDeviceIOBlock record() {
    return [this](const AudioTimeStamp& now, const AudioBufferList& list,
                  const AudioTimeStamp& input) {
      Cycle c{now, input, {}, {}};
      for (std::uint32_t i = 0; i < list.numberBuffers; ++i) {
        const auto& b = list.buffers[i];
        const auto* data = static_cast<const float*>(b.data);
        c.buffers.emplace_back(data, data + b.dataByteSize / sizeof(float));
        c.channels.push_back(b.numberChannels);
      }
      cycles.push_back(std::move(c));
    };
  }

  ManualClock clock;
  SimAudioWorld world{clock};
  AudioObjectID procA = 0, procB = 0;
  AudioDeviceIOProcID proc = 0;
  std::vector<Cycle> cycles;
};

TEST_F(SimWorldIO, CyclesArriveAtTheActualRateWithHostTimes) {
  const std::uint64_t started = world.hostTime();
  startAggregate(TapDescription::stereoGlobalExcluding({}));
  clock.advance(1.0);
  EXPECT_EQ(world.pump(), 100u) << "441-frame cycles at 44100 Hz, not the declared 48000";
  ASSERT_EQ(cycles.size(), 100u);
  std::size_t frames = 0;
  for (std::size_t k = 0; k < cycles.size(); ++k) {
    const auto& c = cycles[k];
    EXPECT_EQ(c.input.hostTime, started + k * 10'000'000ULL) << k;
    EXPECT_EQ(c.now.hostTime, c.input.hostTime + 10'000'000ULL);
    EXPECT_TRUE(c.input.flags & kTimeStampHostTimeValid);
    EXPECT_EQ(c.input.sampleTime, static_cast<double>(k * 441));
    frames += c.buffers.back().size() / c.channels.back();
  }
  EXPECT_EQ(frames, 44100u);
  clock.advance(0.0099);
  EXPECT_EQ(world.pump(), 0u) << "a cycle is delivered only once it is complete";
}

TEST_F(SimWorldIO, AggregateInputsComeInSubDeviceOrderThenTheTap) {
  startAggregate(TapDescription::stereoMixdownOf({procA}));
  clock.advance(0.01);
  world.pump();
  ASSERT_EQ(cycles.size(), 1u);
  const auto& c = cycles[0];
  EXPECT_EQ(c.channels, (std::vector<std::uint32_t>{1, 1, 2}));
  const double t0 = static_cast<double>(c.input.hostTime) / 1e9;
  for (std::size_t i : {0u, 17u, 300u}) {
    const double t = t0 + static_cast<double>(i) / 44100.0;
    EXPECT_FLOAT_EQ(c.buffers[0][i], Signal::tone(250, 0.1).valueAt(t)) << "output's own input";
    EXPECT_FLOAT_EQ(c.buffers[1][i], Signal::tone(300, 0.3).valueAt(t)) << "microphone";
    EXPECT_FLOAT_EQ(c.buffers[2][2 * i], Signal::tone(440, 0.5).valueAt(t)) << "tap left";
    EXPECT_FLOAT_EQ(c.buffers[2][2 * i + 1], Signal::tone(440, 0.5).valueAt(t)) << "tap right";
  }
}

TEST_F(SimWorldIO, TapsHearExactlyTheirProcesses) {
  struct Case {
    const char* what;
    TapDescription tap;
    std::vector<double> amplitudes;  // of the 440 Hz and 1000 Hz players
  };
  const std::vector<Case> cases = {
      {"mixdown of one process", TapDescription::stereoMixdownOf({procA}), {0.5, 0}},
      {"global tap", TapDescription::stereoGlobalExcluding({}), {0.5, 0.25}},
      {"global tap excluding one", TapDescription::stereoGlobalExcluding({procA}), {0, 0.25}},
  };
  for (const auto& c : cases) {
    cycles.clear();
    const AudioObjectID agg = startAggregate(c.tap, false);
    clock.advance(0.01);
    world.pump();
    ASSERT_EQ(cycles.size(), 1u) << c.what;
    const double t0 = static_cast<double>(cycles[0].input.hostTime) / 1e9;
    const auto& tap = cycles[0].buffers.back();
    double worst = 0;
    for (std::size_t i = 0; i < 441; ++i) {
      const double t = t0 + static_cast<double>(i) / 44100.0;
      const double expected = c.amplitudes[0] * std::sin(2 * M_PI * 440 * t) +
                              c.amplitudes[1] * std::sin(2 * M_PI * 1000 * t);
      worst = std::max(worst, std::abs(tap[2 * i] - expected));
    }
    EXPECT_LT(worst, 1e-5) << c.what;
    world.deviceStop(agg, proc);
    world.destroyAggregateDevice(agg);
  }
}

TEST_F(SimWorldIO, StopEndsDeliveryAndStartResumesAtTheClock) {
  const AudioObjectID agg = startAggregate(TapDescription::stereoGlobalExcluding({}));
  clock.advance(0.05);
  EXPECT_EQ(world.pump(), 5u);
  EXPECT_EQ(world.deviceStop(agg, proc), status::ok);
  clock.advance(0.05);
  EXPECT_EQ(world.pump(), 0u);
  EXPECT_EQ(world.runningIOProcs(), 0u);
  const std::uint64_t restart = world.hostTime();
  EXPECT_EQ(world.deviceStart(agg, proc), status::ok);
  clock.advance(0.02);
  EXPECT_EQ(world.pump(), 2u);
  EXPECT_EQ(cycles.back().input.hostTime, restart + 10'000'000ULL);
}

TEST_F(SimWorldIO, NoCallbackRunsAfterStopReturns) {
  SystemClock& real = SystemClock::shared();
  SimAudioWorld live(real);
  const AudioObjectID agg = liveAggregate(live, "live");
  ASSERT_NE(agg, 0u);

  std::atomic<bool> entered{false}, release{false}, inside{false};
  std::atomic<int> afterStop{0};
  std::atomic<bool> stopped{false};
  AudioDeviceIOProcID id = 0;
  ASSERT_EQ(live.createIOProcID(agg,
                                [&](const AudioTimeStamp&, const AudioBufferList&,
                                    const AudioTimeStamp&) {
                                  if (stopped.load()) ++afterStop;
                                  inside = true;
                                  entered = true;
                                  while (!release.load()) std::this_thread::yield();
                                  inside = false;
                                },
                                id),
            status::ok);
  ASSERT_EQ(live.deviceStart(agg, id), status::ok);
  live.startRealtimePump();
  while (!entered.load()) std::this_thread::yield();

  bool insideWhenStopReturned = true;
  std::thread stopper([&] {
    live.deviceStop(agg, id);
    insideWhenStopReturned = inside.load();
    stopped = true;
  });
  // The stop is waiting for the block that is running; let the block finish.
  while (live.stopsInProgress() == 0) std::this_thread::yield();
  release = true;
  stopper.join();
  EXPECT_FALSE(insideWhenStopReturned);
  const auto delivered = live.cyclesDelivered();
  live.stopRealtimePump();
  live.pump();
  EXPECT_EQ(afterStop.load(), 0);
  EXPECT_EQ(live.cyclesDelivered(), delivered);
  EXPECT_EQ(live.destroyIOProcID(agg, id), status::ok);
}

// An idle desktop costs no wake-ups: the pump sleeps while nothing is
// started, and a start after that still gets its cycles.
TEST_F(SimWorldIO, TheRealtimePumpSleepsUntilADeviceStarts) {
  SimAudioWorld live(SystemClock::shared());
  const AudioObjectID agg = liveAggregate(live, "idle");
  ASSERT_NE(agg, 0u);
  AudioDeviceIOProcID id = 0;
  ASSERT_EQ(live.createIOProcID(agg, [](const AudioTimeStamp&, const AudioBufferList&, const AudioTimeStamp&) {},
                                id),
            status::ok);
  // Waits on the pump's progress, never for a fixed time.
  auto within = [](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return condition();
  };

  live.startRealtimePump();
  EXPECT_TRUE(within([&] { return live.realtimePumpIdle(); }));
  EXPECT_EQ(live.cyclesDelivered(), 0u);
  ASSERT_EQ(live.deviceStart(agg, id), status::ok);
  EXPECT_TRUE(within([&] { return live.cyclesDelivered() >= 3; }));
  EXPECT_FALSE(live.realtimePumpIdle());
  ASSERT_EQ(live.deviceStop(agg, id), status::ok);
  EXPECT_TRUE(within([&] { return live.realtimePumpIdle(); }));
  // Started again after the pump fell asleep: delivered again.
  const auto before = live.cyclesDelivered();
  ASSERT_EQ(live.deviceStart(agg, id), status::ok);
  EXPECT_TRUE(within([&] { return live.cyclesDelivered() >= before + 3; }));
  live.stopRealtimePump();
  EXPECT_EQ(live.deviceStop(agg, id), status::ok);
  EXPECT_EQ(live.destroyIOProcID(agg, id), status::ok);
}

TEST_F(SimWorldIO, StopFromInsideTheBlockDoesNotWaitForItself) {
  AudioObjectID tap = 0, agg = 0;
  auto description = TapDescription::stereoGlobalExcluding({});
  world.createProcessTap(description, tap);
  AggregateDeviceDescription d;
  d.uid = "self";
  d.mainSubDevice = "spk";
  d.subDevices = {{"spk", false}};
  world.createAggregateDevice(d, agg);
  int calls = 0;
  world.createIOProcID(
      agg,
      [&](const AudioTimeStamp&, const AudioBufferList&, const AudioTimeStamp&) {
        ++calls;
        world.deviceStop(agg, proc);
      },
      proc);
  world.deviceStart(agg, proc);
  clock.advance(0.1);
  EXPECT_EQ(world.pump(), 1u);
  EXPECT_EQ(calls, 1);
}

TEST_F(SimWorldIO, StallsRateChangesAndTheManualLoop) {
  ManualLoop loop(clock);
  TimerHandle pumping = world.pumpOn(loop, 0.005);
  startAggregate(TapDescription::stereoGlobalExcluding({}));
  loop.advance(0.1);
  EXPECT_EQ(cycles.size(), 10u);

  world.stallDevice("spk", true);
  loop.advance(0.1);
  EXPECT_EQ(cycles.size(), 10u) << "a stalled clock device delivers nothing";
  world.stallDevice("spk", false);
  loop.advance(0.01);
  ASSERT_EQ(cycles.size(), 11u);
  EXPECT_EQ(cycles.back().input.hostTime, cycles[0].input.hostTime + 200'000'000ULL)
      << "time went on while stalled";

  world.updateDevice("spk", [](SimDeviceSpec& s) { s.actualRate = 48000; s.bufferFrames = 480; });
  const std::size_t before = cycles.size();
  loop.advance(0.1);
  EXPECT_EQ(cycles.size() - before, 10u);
  EXPECT_EQ(cycles.back().buffers.back().size(), 960u) << "480 stereo frames per cycle";
  pumping.cancel();
}

TEST_F(SimWorldIO, FaultsFailTheNextCallOnceAndInspectionSeesEverything) {
  const auto refused = static_cast<OSStatus>(fourCC("what"));
  world.failNext(SimAudioWorld::Call::tapCreate, refused);
  AudioObjectID tap = 123;
  auto description = TapDescription::stereoMixdownOf({procA});
  EXPECT_EQ(world.createProcessTap(description, tap), refused);
  EXPECT_EQ(tap, 0u);
  EXPECT_EQ(world.createProcessTap(description, tap), status::ok);

  AggregateDeviceDescription d;
  d.uid = "x";
  d.mainSubDevice = "spk";
  d.subDevices = {{"spk", false}};
  AudioObjectID agg = 0;
  world.failNext(SimAudioWorld::Call::aggregateCreate);
  EXPECT_NE(world.createAggregateDevice(d, agg), status::ok);
  EXPECT_EQ(world.createAggregateDevice(d, agg), status::ok);
  AudioObjectID again = 0;
  EXPECT_NE(world.createAggregateDevice(d, again), status::ok) << "UIDs are unique";

  world.failNext(SimAudioWorld::Call::ioProcCreate);
  EXPECT_NE(world.createIOProcID(agg, record(), proc), status::ok);
  EXPECT_EQ(world.createIOProcID(agg, record(), proc), status::ok);
  world.failNext(SimAudioWorld::Call::deviceStart);
  EXPECT_NE(world.deviceStart(agg, proc), status::ok);
  EXPECT_EQ(world.runningIOProcs(), 0u);
  EXPECT_EQ(world.deviceStart(agg, proc), status::ok);
  EXPECT_EQ(world.deviceID("x"), agg) << "the aggregate is a device like any other";

  EXPECT_EQ(world.liveTaps(), 1u);
  EXPECT_EQ(world.liveAggregates(), 1u);
  EXPECT_EQ(world.liveIOProcs(), 1u);
  EXPECT_EQ(world.destroyAggregateDevice(agg), status::ok);
  EXPECT_EQ(world.liveIOProcs(), 0u) << "its procs go with it";
  EXPECT_EQ(world.destroyProcessTap(tap), status::ok);
  EXPECT_NE(world.destroyProcessTap(tap), status::ok);
  const auto taps = world.taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_TRUE(taps[0].destroyed);
  EXPECT_FALSE(taps[0].description.exclusive);
  EXPECT_EQ(taps[0].description.processes, std::vector<AudioObjectID>{procA});
  ASSERT_EQ(world.aggregates().size(), 1u);
  EXPECT_TRUE(world.aggregates()[0].destroyed);
}

}  // namespace
}  // namespace quorbel::platform
