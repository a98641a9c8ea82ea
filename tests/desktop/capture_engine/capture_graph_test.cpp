#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "desktop/capture/capture_graph.h"
#include "tests/desktop/capture_engine/sim_call.h"

namespace quorbel {
namespace {

namespace p = platform;
using test::SimCall;

class CaptureGraphTest : public ::testing::Test {
 protected:
  p::AudioDeviceIOBlock countCycles() {
    return [this](const p::AudioTimeStamp&, const p::AudioBufferList& list,
                  const p::AudioTimeStamp&) {
      ++cycles;
      buffers = list.numberBuffers;
    };
  }

  void expectNothingLeft() {
    EXPECT_EQ(call.world.liveTaps(), 0u);
    EXPECT_EQ(call.world.liveAggregates(), 0u);
    EXPECT_EQ(call.world.liveIOProcs(), 0u);
    EXPECT_EQ(graph.tapID(), 0u);
    EXPECT_EQ(graph.aggID(), 0u);
    EXPECT_FALSE(graph.hasProc());
  }

  SimCall call;
  MicChoice mics{call.world, call.world.lidState(), call.log.reports(),
                 [this] { return call.pinned; }};
  CaptureGraph graph{call.world, mics, call.log.reports(), [this] { return call.phoneHolders; }};
  int cycles = 0;
  std::uint32_t buffers = 0;
};

TEST_F(CaptureGraphTest, TargetedBuildDescribesTapAndPrivateAggregate) {
  const AudioProcess target = call.callProcess();
  graph.build(target, true, countCycles());

  const auto taps = call.world.taps();
  ASSERT_EQ(taps.size(), 1u);
  const auto& tap = taps[0].description;
  EXPECT_FALSE(tap.exclusive);
  EXPECT_EQ(tap.processes, std::vector<p::AudioObjectID>{target.id});
  EXPECT_TRUE(tap.stereo);
  EXPECT_FALSE(tap.isPrivate);
  EXPECT_FALSE(tap.muted);
  EXPECT_EQ(tap.name, "quorbel-capture-tap");

  const auto aggs = call.world.aggregates();
  ASSERT_EQ(aggs.size(), 1u);
  const auto& agg = aggs[0].description;
  EXPECT_EQ(agg.uid.rfind("com.quorbel.desktop.capture.", 0), 0u);
  EXPECT_EQ(agg.uid.size(), std::string("com.quorbel.desktop.capture.").size() + 36);
  EXPECT_EQ(agg.name, "quorbel-capture");
  EXPECT_TRUE(agg.isPrivate);
  EXPECT_FALSE(agg.isStacked);
  EXPECT_EQ(agg.mainSubDevice, "spk");
  ASSERT_EQ(agg.subDevices.size(), 2u);
  EXPECT_EQ(agg.subDevices[0].uid, "spk");
  EXPECT_FALSE(agg.subDevices[0].driftCompensation);  // the clock
  EXPECT_EQ(agg.subDevices[1].uid, "mic");
  EXPECT_TRUE(agg.subDevices[1].driftCompensation);
  ASSERT_EQ(agg.taps.size(), 1u);
  EXPECT_EQ(agg.taps[0].uid, tap.uuid);
  EXPECT_TRUE(agg.taps[0].driftCompensation);
  EXPECT_TRUE(agg.tapAutoStart);

  EXPECT_EQ(graph.boundOutUID(), "spk");
  EXPECT_EQ(graph.boundMicUID(), "mic");
  EXPECT_EQ(graph.currentTarget(), target);
  EXPECT_EQ(graph.declared(), 48000);
  EXPECT_EQ(call.world.runningIOProcs(), 1u);
  call.run(0.1);
  EXPECT_GT(cycles, 0);
  EXPECT_EQ(buffers, 2u);  // microphone, then the tap

  const auto up = call.log.crumbs("захват поднят");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].extra["под_устройств"], 2);
  EXPECT_EQ(up[0].extra["микрофон"], "Built-in Microphone");
  EXPECT_EQ(up[0].extra["выход"], "Built-in Output");
  EXPECT_EQ(up[0].extra["частота_файла"], 48000);
  EXPECT_EQ(up[0].extra["закреплён_руками"], false);
}

TEST_F(CaptureGraphTest, WithoutTargetTheTapHearsAllOutput) {
  graph.build(std::nullopt, true, countCycles());
  const auto taps = call.world.taps();
  const auto& tap = taps.at(0).description;
  EXPECT_TRUE(tap.exclusive);
  EXPECT_TRUE(tap.processes.empty());
  EXPECT_FALSE(graph.currentTarget().has_value());
}

TEST_F(CaptureGraphTest, EveryBuildMakesAFreshAggregateUID) {
  std::set<std::string> uids;
  for (int i = 0; i < 3; ++i) {
    graph.build(std::nullopt, true, countCycles());
    graph.stopDevice();
    graph.cleanup();
  }
  for (const auto& agg : call.world.aggregates()) uids.insert(agg.description.uid);
  EXPECT_EQ(uids.size(), 3u);
  expectNothingLeft();
}

TEST_F(CaptureGraphTest, MicrophoneBufferIndexFollowsTheOutputsInputBuffers) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::uint32_t> outputInputs;  // input streams of the output device
    std::string pinnedMic;
    bool includeMic;
    int micBufIndex;
    std::size_t subDevices;
  };
  const std::vector<Case> cases = {
      {"output without inputs", "spk", {}, "", true, 0, 2},
      {"output with one input", "spk", {1}, "", true, 1, 2},
      {"output with two input streams", "spk", {2, 1}, "", true, 2, 2},
      {"microphone is the output", "headset", {1}, "headset", true, 0, 1},
      {"no microphone wanted", "spk", {1}, "", false, -1, 1},
  };
  // The microphones hum at 0.3, the output's own inputs at 0.8: the buffer
  // at the index must carry the microphone.
  for (const char* uid : {"mic", "headset"}) {
    call.world.updateDevice(uid, [](p::SimDeviceSpec& s) { s.input = p::Signal::tone(440, 0.3); });
  }
  call.world.updateDevice("spk", [](p::SimDeviceSpec& s) { s.input = p::Signal::tone(1000, 0.8); });
  std::vector<float> peaks;
  const p::AudioDeviceIOBlock measure = [&](const p::AudioTimeStamp&, const p::AudioBufferList& list,
                                            const p::AudioTimeStamp&) {
    peaks.resize(std::max<std::size_t>(peaks.size(), list.numberBuffers), 0.0f);
    for (std::uint32_t b = 0; b < list.numberBuffers; ++b) {
      const auto* data = static_cast<const float*>(list.buffers[b].data);
      const std::size_t n = list.buffers[b].dataByteSize / sizeof(float);
      for (std::size_t i = 0; i < n; ++i) peaks[b] = std::max(peaks[b], std::abs(data[i]));
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    call.world.updateDevice(c.output, [&](p::SimDeviceSpec& s) {
      if (c.output == "spk") s.inputChannels = c.outputInputs;
    });
    call.world.setDefaultOutput(c.output);
    call.pinned = c.pinnedMic;
    peaks.clear();
    graph.build(std::nullopt, c.includeMic, measure);
    EXPECT_EQ(graph.micBufIndex(), c.micBufIndex);
    const auto aggs = call.world.aggregates();
    EXPECT_EQ(aggs.back().description.subDevices.size(), c.subDevices);
    const auto up = call.log.crumbs("захват поднят");
    EXPECT_EQ(up.back().extra["дорожка_микрофона"], c.micBufIndex);
    EXPECT_EQ(up.back().extra["с_микрофоном"], c.includeMic);
    if (!c.includeMic) {
      EXPECT_EQ(up.back().extra["микрофон"], "");
      EXPECT_EQ(graph.boundMicUID(), "");
    }
    // The list the block really gets has the microphone where the index says.
    call.run(0.05);
    const std::size_t outputBuffers = c.output == "spk" ? c.outputInputs.size() : 0;
    if (c.micBufIndex >= 0) {
      ASSERT_GT(peaks.size(), static_cast<std::size_t>(c.micBufIndex));
      EXPECT_NEAR(peaks[static_cast<std::size_t>(c.micBufIndex)], 0.3f, 0.02f);
    }
    for (std::size_t b = 0; b < outputBuffers; ++b) {
      EXPECT_NEAR(peaks.at(b), 0.8f, 0.02f) << "the output's own input " << b;
    }
    graph.stopDevice();
    graph.cleanup();
  }
}

TEST_F(CaptureGraphTest, MissingMicrophoneIsWarnedEachBuildButToldOnce) {
  call.world.removeDevice("mic");
  call.world.removeDevice("headset");
  p::SimDeviceSpec phone;
  phone.uid = "phone";
  phone.name = "Anna's iPhone Microphone";
  phone.transport = p::transport::continuityWireless;
  phone.inputChannels = {1};
  call.world.addDevice(phone);
  call.world.setDefaultInput("phone");
  std::vector<bool> told;
  graph.onNoMic = [&](bool phoneNearby) { told.push_back(phoneNearby); };
  for (int i = 0; i < 2; ++i) {
    graph.build(std::nullopt, true, countCycles());
    EXPECT_EQ(graph.micBufIndex(), -1);
    EXPECT_EQ(graph.boundMicUID(), "");
    graph.stopDevice();
    graph.cleanup();
  }
  const auto warned = call.log.withOp("capture.no_mic_device");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].text, "микрофон не подключился к записи");
  EXPECT_EQ(warned[0].extra, (nlohmann::json{{"телефон_рядом", true},
                                             {"крышка_закрыта", false},
                                             {"доступные_входы", "телефон рядом"}}));
  EXPECT_EQ(told, std::vector<bool>{true});
  EXPECT_EQ(call.log.crumbs("системный вход это телефон рядом, его не берём").size(), 2u);
}

TEST_F(CaptureGraphTest, DeclaredRateFallsBackFromStreamToNominalToDefault) {
  call.world.updateDevice("spk", [](p::SimDeviceSpec& s) { s.nominalRate = 44100; });
  graph.build(std::nullopt, true, countCycles());
  EXPECT_EQ(graph.declared(), 44100);
  const p::AudioObjectID first = graph.aggID();
  graph.stopDevice();
  graph.cleanup();

  // Object ids are handed out in order: the next tap, then its aggregate.
  const p::AudioObjectID nextAgg = first + 2;
  call.world.failProperty(nextAgg, p::selector::streamFormat);
  graph.build(std::nullopt, true, countCycles());
  ASSERT_EQ(graph.aggID(), nextAgg);
  EXPECT_EQ(graph.declared(), 44100);
  graph.stopDevice();
  graph.cleanup();

  const p::AudioObjectID thirdAgg = nextAgg + 2;
  call.world.failProperty(thirdAgg, p::selector::streamFormat);
  call.world.failProperty(thirdAgg, p::selector::nominalSampleRate);
  graph.build(std::nullopt, true, countCycles());
  ASSERT_EQ(graph.aggID(), thirdAgg);
  EXPECT_EQ(graph.declared(), 48000);
  const auto up = call.log.crumbs("захват поднят");
  EXPECT_EQ(up.back().extra["частота_по_потоку"], 0);
  EXPECT_EQ(up.back().extra["частота_номинальная"], 0);
}

TEST_F(CaptureGraphTest, EachFailureCleansUpReportsAndThrows) {
  using Case = CaptureError::Case;
  struct Row {
    const char* name;
    std::function<void()> breakIt;
    Case thrown;
    const char* message;
    const char* op;
    nlohmann::json extra;
  };
  const std::vector<Row> rows = {
      {"tap", [&] { call.world.failNext(p::SimAudioWorld::Call::tapCreate); },
       Case::tapCreateFailed, "система не дала снять звук приложения", "capture.tap_create",
       {{"приложение", "com.example.call"}}},
      {"output",
       [&] { call.world.failProperty(call.world.deviceID("spk"), p::selector::deviceUID); },
       Case::noDefaultOutput, "нет устройства вывода звука", "capture.no_output",
       nlohmann::json::object()},
      {"aggregate", [&] { call.world.failNext(p::SimAudioWorld::Call::aggregateCreate); },
       Case::aggregateCreateFailed, "не собралось аудио-устройство записи",
       "capture.aggregate_create", {{"под_устройств", 2}}},
      {"io proc",
       [&] { call.world.failNext(p::SimAudioWorld::Call::ioProcCreate, p::status::badDevice); },
       Case::ioProcCreateFailed, "не удалось подписаться на аудио-поток", "capture.ioproc",
       {{"статус", p::status::badDevice}}},
      {"start", [&] { call.world.failNext(p::SimAudioWorld::Call::deviceStart); },
       Case::deviceStartFailed, "аудио-устройство не запустилось", "capture.device_start",
       nlohmann::json::object()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.breakIt();
    try {
      graph.build(call.callProcess(), true, countCycles());
      ADD_FAILURE() << "no throw";
    } catch (const CaptureError& error) {
      EXPECT_EQ(error.which(), row.thrown);
    }
    call.world.clearPropertyFailures();
    expectNothingLeft();
    const auto warned = call.log.withOp(row.op);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].text, row.message);
    EXPECT_EQ(warned[0].extra, row.extra);
  }
  // No failed build says it came up, and the next one works.
  EXPECT_TRUE(call.log.crumbs("захват поднят").empty());
  graph.build(std::nullopt, true, countCycles());
  EXPECT_NE(graph.aggID(), 0u);
}

}  // namespace
}  // namespace quorbel
