#include <gtest/gtest.h>

#include <chrono>

#include "tests/desktop/capture_engine/sim_call.h"

namespace quorbel {
namespace {

namespace p = platform;
using test::SimCall;

constexpr const char* kChanged = "аудио-устройство сменилось — пересобираем захват";
constexpr const char* kRebuilt = "захват пересобран на новом устройстве";

class DeviceWatchTest : public ::testing::Test {
 protected:
  std::unique_ptr<CaptureEngine> started() {
    auto engine = call.engine();
    engine->onCaptureStalled = [this] { ++stalls; };
    engine->start(call.callProcess(), call.queued("w.m4a"), true);
    return engine;
  }

  SimCall call;
  int stalls = 0;
};

TEST_F(DeviceWatchTest, OutputChangeRebuildsOnceWithinTwoSeconds) {
  auto engine = started();
  call.run(5.0);
  call.world.setDefaultOutput("headset");
  call.run(2.0);
  EXPECT_EQ(engine->rebuilds(), 1);
  const auto changed = call.log.crumbs(kChanged);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].extra, (nlohmann::json{{"было_выход", "spk"},
                                              {"стало_выход", "headset"},
                                              {"было_микрофон", "mic"},
                                              {"стало_микрофон", "mic"},
                                              {"выбран_микрофон", "mic"}}));
  const auto rebuilt = call.log.crumbs(kRebuilt);
  ASSERT_EQ(rebuilt.size(), 1u);
  // The headset's own input comes first, so the microphone moved to buffer 1.
  EXPECT_EQ(rebuilt[0].extra, (nlohmann::json{{"дорожка_микрофона", 1},
                                              {"пересборок", 1},
                                              {"назвало_частоту", 48000}}));
  EXPECT_EQ(call.world.aggregates().back().description.mainSubDevice, "headset");
  EXPECT_EQ(call.world.liveAggregates(), 1u);
  call.run(10.0);
  EXPECT_EQ(engine->rebuilds(), 1) << "nothing changed since";
  const auto result = engine->stop();
  EXPECT_EQ(result->micTrack, 1);
  EXPECT_GT(result->micPeakAfterRebuild, 0.1f) << "the microphone kept speaking after it";
}

TEST_F(DeviceWatchTest, ChangesCloserThanTwoSecondsAreSpaced) {
  auto engine = started();
  call.run(1.5);
  call.world.setDefaultOutput("headset");
  call.run(1.0);
  ASSERT_EQ(engine->rebuilds(), 1);
  call.world.setDefaultOutput("spk");
  call.run(1.0);
  EXPECT_EQ(engine->rebuilds(), 1) << "within 2 s of the last attempt";
  call.run(2.0);
  EXPECT_EQ(engine->rebuilds(), 2) << "picked up by a later tick";
  EXPECT_EQ(call.world.aggregates().back().description.mainSubDevice, "spk");
  engine->stop();
}

TEST_F(DeviceWatchTest, AnOutputKeptRunningByOurAggregateIsNotTheUsersMicrophone) {
  // Speakers, a headset with its own input, then the microphone the call
  // uses; the headset is the output, so our aggregate runs its input too.
  call.world.removeDevice("mic");
  p::SimDeviceSpec mic;
  mic.uid = "mic";
  mic.name = "Built-in Microphone";
  mic.inputChannels = {1};
  mic.input = p::Signal::speech(0.3, 7);
  call.world.addDevice(mic);
  call.world.setDefaultInput("mic");
  call.world.setDefaultOutput("headset");
  auto engine = started();
  EXPECT_EQ(call.world.aggregates().back().description.subDevices.back().uid, "mic");
  call.run(60.0);
  EXPECT_EQ(engine->rebuilds(), 0);
  EXPECT_TRUE(call.log.crumbs(kChanged).empty());

  // The call moving to the headset's input is followed, though our
  // aggregate runs that device as well.
  call.world.updateProcess(SimCall::callPid,
                           [](p::SimProcessSpec& s) { s.inputDevices = {"headset"}; });
  call.run(2.0);
  EXPECT_EQ(engine->rebuilds(), 1);
  const auto changed = call.log.crumbs(kChanged);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].extra["стало_микрофон"], "mic") << "the system's default input";
  EXPECT_EQ(changed[0].extra["выбран_микрофон"], "headset") << "the device chosen";
  call.run(30.0);
  EXPECT_EQ(engine->rebuilds(), 1);
  engine->stop();
}

TEST_F(DeviceWatchTest, AWallClockSetBackNeitherStopsRebuildsNorLevelLogs) {
  auto engine = started();
  call.run(1.5);
  call.world.setDefaultOutput("headset");
  call.run(1.0);
  ASSERT_EQ(engine->rebuilds(), 1);
  ASSERT_EQ(call.log.crumbs("ход записи: уровни дорожек").size(), 1u);
  call.clock.setWallTime(call.clock.now() - std::chrono::hours(1));
  call.world.setDefaultOutput("spk");
  call.run(3.0);
  EXPECT_EQ(engine->rebuilds(), 2) << "the unplugged headset is followed at once";
  EXPECT_EQ(call.world.aggregates().back().description.mainSubDevice, "spk");
  call.run(28.0);
  EXPECT_EQ(call.log.crumbs("ход записи: уровни дорожек").size(), 2u);
  call.clock.setWallTime(call.clock.now() + std::chrono::hours(2));
  call.run(10.0);
  EXPECT_EQ(call.log.crumbs("ход записи: уровни дорожек").size(), 2u)
      << "a clock set forward does not bring the next log early";
  engine->stop();
}

TEST_F(DeviceWatchTest, FailedRebuildLeavesReleasedAndIsRetried) {
  auto engine = started();
  call.run(1.5);
  call.world.failNext(p::SimAudioWorld::Call::deviceStart);
  call.world.setDefaultOutput("headset");
  call.run(1.0);
  EXPECT_TRUE(engine->deviceReleased());
  EXPECT_EQ(call.log.withOp("capture.rebuild").size(), 1u);
  EXPECT_EQ(call.world.liveAggregates(), 0u);
  call.run(3.0);
  EXPECT_FALSE(engine->deviceReleased());
  EXPECT_EQ(engine->rebuilds(), 1);
  engine->stop();
}

TEST_F(DeviceWatchTest, MicrophoneChangeRebuilds) {
  auto engine = started();
  call.run(1.5);
  call.pinned = "headset";
  call.run(1.0);
  EXPECT_EQ(engine->rebuilds(), 1);
  EXPECT_EQ(call.world.aggregates().back().description.subDevices.back().uid, "headset");
  engine->stop();
}

TEST_F(DeviceWatchTest, StallIsReportedOnceUntilFramesFlowAgain) {
  auto engine = started();
  call.run(2.0);
  call.world.stallDevice("spk", true);
  call.run(14.0);
  EXPECT_EQ(stalls, 0);
  call.run(2.0);
  EXPECT_EQ(stalls, 1);
  call.run(30.0);
  EXPECT_EQ(stalls, 1);
  const auto warned = call.log.withOp("capture.stalled");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].text, "захват не отдаёт кадров, запись идёт впустую");
  EXPECT_EQ(warned[0].extra, (nlohmann::json{{"секунд_без_кадров", 15},
                                             {"выход", "spk"},
                                             {"якорь", true}}));
  call.world.stallDevice("spk", false);
  call.run(3.0);
  call.world.stallDevice("spk", true);
  call.run(16.0);
  EXPECT_EQ(stalls, 2);
  engine->stop();
}

// The server restarts under the recording: its graph is let go at the next
// look, with no stall however long the wait, and only a resume naming the
// call's process as the new server lists it builds again.
TEST_F(DeviceWatchTest, AGraphGoneWithTheServerWaitsForTheHolderOnTheNewOne) {
  auto engine = started();
  call.run(3.0);
  call.world.restartServer();
  call.run(1.0);
  EXPECT_TRUE(engine->deviceReleased());
  EXPECT_TRUE(engine->deviceLostWithServer());
  EXPECT_EQ(call.world.liveAggregates(), 0u) << "the old server's graph was let go";
  EXPECT_EQ(call.log.withOp("capture.server_lost").size(), 1u);

  engine->resumeDevice();
  call.run(20.0);
  EXPECT_TRUE(engine->deviceReleased()) << "the process it began with is the old server's";
  EXPECT_EQ(stalls, 0);
  EXPECT_TRUE(call.log.withOp("capture.stalled").empty());

  engine->resumeDevice(call.callProcess());
  EXPECT_FALSE(engine->deviceLostWithServer());
  call.run(2.0);
  EXPECT_EQ(call.world.taps().back().description.processes,
            std::vector<p::AudioObjectID>{call.world.processID(SimCall::callPid)});
  const auto result = engine->stop();
  ASSERT_TRUE(result);
  EXPECT_NEAR(result->seconds, 5.0, 0.2) << "3 s before the restart, 2 s after the resume";
  EXPECT_EQ(result->rebuilds, 1);
}

TEST_F(DeviceWatchTest, PausedRecordingIsNotAStall) {
  auto engine = started();
  engine->setPaused(true);
  call.run(20.0);
  EXPECT_EQ(stalls, 0);
  engine->stop();
}

TEST_F(DeviceWatchTest, PhoneMicrophoneHoldersAreReportedWhenFirstSeen) {
  auto engine = started();
  call.run(1.5);
  call.phoneHolders = {"Dictation"};
  call.run(3.0);
  call.phoneHolders = {"Dictation", "Recorder"};
  call.run(3.0);
  call.phoneHolders = {};
  call.run(1.0);
  call.phoneHolders = {"Dictation"};
  call.run(1.0);
  const auto warned = call.log.withOp("capture.phone_mic_taken");
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[0].text, "микрофон телефона рядом открыло приложение");
  EXPECT_EQ(warned[0].extra, (nlohmann::json{{"кто", "Dictation"},
                                             {"все_держатели", "Dictation"},
                                             {"пишем_с_телефона", false},
                                             {"закреплён_руками", false},
                                             {"пишем_с", "Built-in Microphone"}}));
  EXPECT_EQ(warned[1].extra["кто"], "Recorder");
  EXPECT_EQ(warned[1].extra["все_держатели"], "Dictation, Recorder");
  EXPECT_EQ(warned[2].extra["кто"], "Dictation") << "gone and back is new again";
  engine->stop();
}

TEST_F(DeviceWatchTest, LevelsAreLoggedAtTheFirstTickThenEveryThirtySeconds) {
  auto engine = started();
  call.run(1.5);
  auto levels = call.log.crumbs("ход записи: уровни дорожек");
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].extra["микрофон"], "Built-in Microphone");
  EXPECT_EQ(levels[0].extra["системный_вход"], "Built-in Microphone");
  EXPECT_EQ(levels[0].extra["выход"], "Built-in Output");
  EXPECT_EQ(levels[0].extra["дорожка_микрофона"], 0);
  EXPECT_EQ(levels[0].extra["моя_тишина_подряд_с"], 0);
  call.run(29.0);
  EXPECT_EQ(call.log.crumbs("ход записи: уровни дорожек").size(), 1u);
  // A silent microphone for a minute shows in the own-voice watch.
  call.world.updateDevice("mic", [](p::SimDeviceSpec& s) { s.input = p::Signal::silence(); });
  call.run(60.4);  // 90.9 s in
  // The writer encodes on a real thread of its own: let it take every chunk
  // handed over so far, so the log at 91 s reports what is in the file.
  const double written = engine->writtenSeconds();
  ASSERT_GT(written, 89.0);
  call.run(0.2);
  levels = call.log.crumbs("ход записи: уровни дорожек");
  ASSERT_EQ(levels.size(), 4u);  // at 1, 31, 61 and 91 s
  EXPECT_EQ(levels[3].extra["частота_входа"], 48000);
  EXPECT_EQ(levels[3].extra["пауза_или_мут"], false);
  const auto seconds = levels[3].extra["секунд"].get<std::int64_t>();
  EXPECT_GE(seconds, static_cast<std::int64_t>(written));
  EXPECT_LE(seconds, static_cast<std::int64_t>(written + 0.2));
  EXPECT_EQ(levels[3].extra["моя_тишина_подряд_с"], 60);
  const auto result = engine->stop();
  EXPECT_DOUBLE_EQ(result->ownSilenceSec, 60.0);
}

}  // namespace
}  // namespace quorbel
