#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "desktop/capture/file_hold.h"
#include "desktop/capture/recordings_store.h"
#include "tests/desktop/capture/decoded_audio.h"
#include "tests/desktop/capture_engine/sim_call.h"

namespace quorbel {
namespace {

namespace p = platform;
namespace fs = std::filesystem;
using test::SimCall;

class CaptureEngineTest : public ::testing::Test {
 protected:
  std::unique_ptr<CaptureEngine> started(const std::string& name = "call.m4a") {
    auto engine = call.engine();
    engine->start(call.callProcess(), call.queued(name), true);
    return engine;
  }
  double decodedSeconds(const fs::path& file) {
    const auto audio = test::decodeAudioFile(file);
    return static_cast<double>(audio.left.size()) / audio.sampleRate;
  }

  SimCall call;
};

TEST_F(CaptureEngineTest, StopMovesTheFileIntoTheQueueAndReports) {
  auto engine = started();
  const fs::path part = call.store.directory() / "partial" / "call.m4a";
  EXPECT_TRUE(fs::exists(part));
  EXPECT_TRUE(FileHold::heldElsewhere(part)) << "no other copy takes it for a crash's leftover";
  EXPECT_TRUE(call.world.outputKeepAlive().runningEngines() > 0) << "silence anchor";
  call.run(5.0);
  auto result = engine->stop();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outputURL, call.queued("call.m4a"));
  EXPECT_TRUE(fs::exists(call.queued("call.m4a")));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(call.queueChanges, 1);
  EXPECT_EQ(result->sampleRate, 48000);
  EXPECT_NEAR(result->seconds, 5.0, 0.05);
  EXPECT_NEAR(decodedSeconds(result->outputURL), 5.0, 0.1);
  EXPECT_EQ(result->micTrack, 0);
  EXPECT_GT(result->micMax, 0.1f);
  EXPECT_GT(result->sysMax, 0.2f);
  EXPECT_EQ(result->rebuilds, 0);
  EXPECT_FALSE(result->writeFailed);
  EXPECT_EQ(result->recordedFrames, result->hardwareFrames);
  EXPECT_NEAR(static_cast<double>(result->recordedFrames), 5.0 * 48000, 1024);
  EXPECT_EQ(call.world.liveAggregates(), 0u);
  EXPECT_EQ(call.world.liveTaps(), 0u);
  EXPECT_EQ(call.world.outputKeepAlive().runningEngines(), 0u);
  EXPECT_TRUE(call.log.withOp("capture.rate_mismatch").empty());

  // Held until the verdict is carried out, by whoever keeps the result.
  EXPECT_TRUE(FileHold::heldElsewhere(result->outputURL));
  engine.reset();
  EXPECT_TRUE(FileHold::heldElsewhere(result->outputURL));
  result.reset();
  EXPECT_FALSE(FileHold::heldElsewhere(call.queued("call.m4a")));
}

// The file's own time starts where its first frame was heard, told on the
// wall clock: the device's first cycle, not the moment the start was asked
// for (here the device starts at once, a cycle's length at most apart).
TEST_F(CaptureEngineTest, TheFirstFrameIsTimedOnTheWallClock) {
  call.run(100.0);
  const double wallAtStart = std::chrono::duration<double>(call.clock.now().time_since_epoch()).count();
  auto engine = started();
  call.run(3.0);
  const auto result = engine->stop();
  ASSERT_TRUE(result.has_value());
  EXPECT_NEAR(result->firstFrameAt, wallAtStart, 0.03);
  // All the time between kept: the last frame lies the file's length on.
  EXPECT_NEAR(result->lastFrameAt - result->firstFrameAt, result->seconds, 0.03);
}

TEST_F(CaptureEngineTest, StopTwiceKeepsTheRecording) {
  auto engine = started();
  call.run(2.0);
  const auto first = engine->stop();
  const auto second = engine->stop();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->outputURL, first->outputURL);
  EXPECT_EQ(second->seconds, first->seconds);
  ASSERT_TRUE(fs::exists(first->outputURL));
  EXPECT_NEAR(decodedSeconds(first->outputURL), 2.0, 0.1);
  EXPECT_EQ(call.queueChanges, 1);
}

TEST_F(CaptureEngineTest, StopBeforeAnyRateIsKnownUsesTheDeclaredRate) {
  auto engine = started();
  call.run(0.15);  // cycles arrived, the probe has not confirmed yet
  const auto result = engine->stop();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->sampleRate, 48000);
  EXPECT_GT(result->recordedFrames, 0);
  EXPECT_NEAR(result->seconds, static_cast<double>(result->recordedFrames) / 48000, 0.001);
}

TEST_F(CaptureEngineTest, StopWithoutStartGivesNothing) {
  auto engine = call.engine();
  EXPECT_FALSE(engine->stop().has_value());
  EXPECT_FALSE(engine->stop().has_value());
}

TEST_F(CaptureEngineTest, InputRateIsMeasuredOrTakenFromTheDevice) {
  struct Case {
    const char* name;
    double actualRate;
    int sampleRate;
    const char* warnedOp;
  };
  const std::vector<Case> cases = {
      {"measured as declared", 0, 48000, nullptr},
      {"measured unlike declared", 44100, 44100, "capture.rate_mismatch"},
      {"unmeasurable: declared after 3 s", 40000, 48000, "capture.rate_unmeasured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimCall sim;
    sim.world.updateDevice("spk", [&](p::SimDeviceSpec& s) { s.actualRate = c.actualRate; });
    auto engine = sim.engine();
    engine->start(sim.callProcess(), sim.queued("r.m4a"), true);
    sim.run(2.9);
    // Nothing leaves the ring before a rate is known.
    if (c.actualRate == 40000) {
      EXPECT_EQ(engine->ringState().readIdx, 0);
    }
    sim.run(1.1);
    const auto result = engine->stop();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sampleRate, c.sampleRate);
    for (const char* op : {"capture.rate_mismatch", "capture.rate_unmeasured"}) {
      EXPECT_EQ(sim.log.withOp(op).size(), c.warnedOp && std::string(op) == c.warnedOp ? 1u : 0u)
          << op;
    }
    if (c.warnedOp && std::string(c.warnedOp) == "capture.rate_mismatch") {
      EXPECT_EQ(sim.log.withOp(c.warnedOp)[0].extra,
                (nlohmann::json{{"назвало", 48000}, {"измерено", 44100}}));
    }
    // Whatever the rate, every recorded frame is in the file at 48000 Hz.
    EXPECT_NEAR(result->seconds,
                static_cast<double>(result->recordedFrames) / result->sampleRate, 0.05);
  }
}

TEST_F(CaptureEngineTest, SuspendAndResumeSpliceTheSameFile) {
  auto engine = started();
  call.run(3.0);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    engine->suspendDevice();
    engine->suspendDevice();  // a second one does nothing
    EXPECT_TRUE(engine->deviceReleased());
    EXPECT_EQ(call.world.liveAggregates(), 0u);
    call.run(4.0);  // time away is not in the file
    engine->resumeDevice();
    engine->resumeDevice();  // a second one does nothing
    EXPECT_FALSE(engine->deviceReleased());
    EXPECT_EQ(engine->rebuilds(), round);
    call.run(3.0);
  }
  EXPECT_EQ(call.log.crumbs("устройство отпущено, файл ждёт склейки").size(), 2u);
  const auto up = call.log.crumbs("устройство поднято, пишем в тот же файл");
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[1].extra, (nlohmann::json{{"пересборок", 2}}));
  const auto result = engine->stop();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rebuilds, 2);
  EXPECT_NEAR(result->seconds, 9.0, 0.1);
  EXPECT_NEAR(decodedSeconds(result->outputURL), 9.0, 0.15);
  // Heard over 17 s: the 8 s away are what the file's later stretches lie
  // before their wall time.
  EXPECT_NEAR(result->lastFrameAt - result->firstFrameAt, 17.0, 0.1);
}

TEST_F(CaptureEngineTest, ResumeWithoutSuspendDoesNothing) {
  auto engine = started();
  const auto agg = call.world.aggregates().back().id;
  engine->resumeDevice();
  EXPECT_EQ(call.world.aggregates().back().id, agg);
  EXPECT_EQ(engine->rebuilds(), 0);
  engine->stop();
}

TEST_F(CaptureEngineTest, FailedResumeStaysReleasedAndCountsNothing) {
  auto engine = started();
  call.run(1.0);
  engine->suspendDevice();
  call.world.failNext(p::SimAudioWorld::Call::aggregateCreate);
  engine->resumeDevice();
  EXPECT_TRUE(engine->deviceReleased());
  EXPECT_EQ(engine->rebuilds(), 0);
  const auto errors = call.log.withOp("capture.resume");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, "error");
  EXPECT_EQ(errors[0].text, "не удалось создать агрегатное устройство (микрофон + tap)");
  EXPECT_EQ(errors[0].extra, (nlohmann::json{{"выход", "spk"}}));
  EXPECT_EQ(call.world.liveTaps(), 0u);
  engine->resumeDevice();
  EXPECT_FALSE(engine->deviceReleased());
  EXPECT_EQ(engine->rebuilds(), 1);
  call.run(1.0);
  const auto result = engine->stop();
  EXPECT_NEAR(result->seconds, 2.0, 0.1);
}

TEST_F(CaptureEngineTest, SuspendBeforeAnyRateDrainsAtTheDeclaredOneAndMeasuresAnew) {
  call.world.updateDevice("spk", [](p::SimDeviceSpec& s) { s.actualRate = 44100; });
  auto engine = started();
  call.run(0.15);
  engine->suspendDevice();
  const RingState held = engine->ringState();
  EXPECT_EQ(held.readIdx, held.writeIdx) << "the suspend drained everything";
  engine->resumeDevice();
  call.run(2.0);
  const auto result = engine->stop();
  EXPECT_EQ(result->sampleRate, 44100);
  EXPECT_EQ(call.log.withOp("capture.rate_mismatch").size(), 1u);
}

TEST_F(CaptureEngineTest, FailedStartLeavesNoGraphAndNoFile) {
  // A folder where the part file should go: the writer cannot open it.
  fs::create_directories(call.store.directory() / "partial" / "blocked.m4a" / "x");
  auto engine = call.engine();
  try {
    engine->start(call.callProcess(), call.queued("blocked.m4a"), true);
    ADD_FAILURE() << "no throw";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error.which(), CaptureError::Case::writerCreateFailed);
  }
  EXPECT_EQ(call.world.liveAggregates(), 0u);
  EXPECT_EQ(call.world.liveTaps(), 0u);
  EXPECT_EQ(call.world.liveIOProcs(), 0u);
  const auto errors = call.log.withOp("capture.writer_create");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].extra, (nlohmann::json{{"файл", "blocked.m4a"}}));
  EXPECT_FALSE(engine->stop().has_value());

  auto other = call.engine();
  call.world.failNext(p::SimAudioWorld::Call::tapCreate);
  EXPECT_THROW(other->start(std::nullopt, call.queued("x.m4a"), true), CaptureError);
  EXPECT_FALSE(fs::exists(call.store.directory() / "partial" / "x.m4a"));
}

TEST_F(CaptureEngineTest, FailedMoveLeavesThePartFile) {
  auto engine = started("stuck.m4a");
  // Something non-empty already sits where the recording should go.
  fs::create_directories(call.queued("stuck.m4a") / "inside");
  call.run(1.5);
  const auto result = engine->stop();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outputURL, call.store.directory() / "partial" / "stuck.m4a");
  EXPECT_TRUE(fs::exists(result->outputURL));
  EXPECT_EQ(call.queueChanges, 0);
  const auto warned = call.log.withOp("capture.finalize");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].text, "запись не переехала в очередь отправки");
  EXPECT_EQ(warned[0].extra, (nlohmann::json{{"файл", "stuck.m4a"}, {"секунд", 1}}));
}

TEST_F(CaptureEngineTest, FileOutsideTheQueueIsMovedWithoutNotice) {
  auto engine = call.engine();
  const fs::path elsewhere = call.dir / "selftest.m4a";
  engine->start(std::nullopt, elsewhere, true);
  call.run(1.0);
  const auto result = engine->stop();
  EXPECT_EQ(result->outputURL, elsewhere);
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_EQ(call.queueChanges, 0);
}

TEST_F(CaptureEngineTest, ShellFlagsShapeTheFile) {
  auto engine = started();
  call.run(2.0);
  engine->setMuted(true);
  const float micBefore = engine->ringState().micMax;
  call.run(2.0);
  EXPECT_EQ(engine->ringState().micMax, micBefore) << "a muted microphone adds no peak";
  engine->setMuted(false);
  engine->setPaused(true);
  call.run(2.0);
  engine->setPaused(false);
  engine->setHeld(true);
  call.run(2.0);
  engine->setHeld(false);
  call.run(1.0);
  const auto result = engine->stop();
  // Muted seconds stay in the file; paused and held ones do not.
  EXPECT_NEAR(result->seconds, 5.0, 0.1);
  EXPECT_NEAR(static_cast<double>(result->hardwareFrames - result->recordedFrames), 4.0 * 48000,
              1100);
  const auto audio = test::decodeAudioFile(result->outputURL);
  float mutedLeft = 0;
  float mutedRight = 0;
  for (std::size_t i = 48000 * 5 / 2; i < 48000 * 7 / 2; ++i) {
    mutedLeft = std::max(mutedLeft, std::fabs(audio.left[i]));
    mutedRight = std::max(mutedRight, std::fabs(audio.right[i]));
  }
  EXPECT_LT(mutedLeft, 0.01f);
  EXPECT_GT(mutedRight, 0.1f);
}

}  // namespace
}  // namespace quorbel
