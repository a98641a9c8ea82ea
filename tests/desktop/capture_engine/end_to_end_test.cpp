#include <gtest/gtest.h>

#include "quorbel/qor.h"
#include "tests/desktop/capture/decoded_audio.h"
#include "tests/desktop/capture_engine/sim_call.h"

namespace quorbel {
namespace {

namespace p = platform;
using test::SimCall;

// A minute-long call: the other side talks through the call process, the
// user into the built-in microphone, and at 20 s the user plugs in a
// headset that becomes the default output.
TEST(CaptureEndToEnd, MinuteCallWithAnOutputSwitchIsKept) {
  SimCall call;
  auto engine = call.engine();
  engine->start(call.callProcess(), call.queued("minute.m4a"), true);
  call.run(20.0);
  call.world.setDefaultOutput("headset");
  call.run(40.0);
  const auto result = engine->stop();
  ASSERT_TRUE(result);

  EXPECT_EQ(result->rebuilds, 1);
  EXPECT_EQ(call.log.crumbs("захват пересобран на новом устройстве").size(), 1u);
  EXPECT_EQ(result->sampleRate, 48000);
  EXPECT_FALSE(result->writeFailed);
  EXPECT_EQ(result->outputURL, call.queued("minute.m4a"));

  const auto audio = test::decodeAudioFile(result->outputURL);
  EXPECT_EQ(audio.sampleRate, 48000);
  EXPECT_EQ(audio.channels, 2);
  const double decoded = static_cast<double>(audio.left.size()) / audio.sampleRate;
  EXPECT_NEAR(decoded, 60.0, 60.0 * 0.02);
  EXPECT_NEAR(result->seconds, 60.0, 60.0 * 0.02);

  // Peaks of the two speakers: the user at 0.3, the other side at 0.5.
  EXPECT_NEAR(result->micMax, 0.3f, 0.05f);
  EXPECT_NEAR(result->sysMax, 0.5f, 0.08f);
  EXPECT_GT(result->micPeakAfterRebuild, 0.2f);
  EXPECT_EQ(result->micTrack, 1);

  const QorVerdict verdict =
      qor_decide_session(QOR_JUDGE_TALK, result->micMax > 0.01f, result->sysMax > 0.01f,
                         result->talk->ptr, result->seconds);
  EXPECT_EQ(verdict.verdict, 0) << "keep";
  EXPECT_FALSE(verdict.fell_back);
  EXPECT_GT(verdict.sys_speech_secs, 15.0);
  EXPECT_GT(verdict.mic_speech_secs, 5.0);
  EXPECT_GE(verdict.frames, 1150u);
}

}  // namespace
}  // namespace quorbel
