#include <gtest/gtest.h>

#include "desktop/capture/silence_anchor.h"
#include "platform/audio/sim/sim_output_keep_alive.h"
#include "tests/desktop/capture/report_log.h"

namespace quorbel {
namespace {

class SilenceAnchorTest : public ::testing::Test {
 protected:
  platform::SimOutputKeepAlive output;
  test::ReportLog log;
  SilenceAnchor anchor{output, log.reports()};
};

TEST_F(SilenceAnchorTest, RaisesOneSilentEngineAndSaysSoOnce) {
  anchor.start();
  anchor.start();
  EXPECT_TRUE(anchor.isRunning());
  EXPECT_EQ(output.enginesMade(), 1u);
  EXPECT_EQ(output.runningEngines(), 1u);
  EXPECT_TRUE(output.runningEnginesAreSilent());
  const auto raised = log.crumbs("якорь тишины поднят");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].op, "capture");
  EXPECT_EQ(raised[0].extra, (nlohmann::json{{"частота", 48000}, {"каналов", 2}}));
  anchor.stop();
  EXPECT_EQ(output.runningEngines(), 0u);
  EXPECT_FALSE(anchor.isRunning());
}

TEST_F(SilenceAnchorTest, AnEngineThePlatformStoppedIsReplaced) {
  anchor.start();
  output.stopAllByPlatform();
  EXPECT_FALSE(anchor.isRunning());
  anchor.start();
  EXPECT_TRUE(anchor.isRunning());
  EXPECT_EQ(output.enginesMade(), 2u);
  EXPECT_EQ(output.runningEngines(), 1u);
}

TEST_F(SilenceAnchorTest, FailuresAreReportedOncePerStreak) {
  struct Case {
    const char* op;
    std::function<void()> breakIt;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"capture.anchor_start", [&] { output.failStarts(100, "устройство занято"); },
       "якорь тишины не поднялся: устройство занято"},
      {"capture.anchor_no_format", [&] { output.setFormat({0, 2}); },
       "якорь тишины не поднялся: выход не назвал формат"},
  };
  for (const auto& c : cases) {
    c.breakIt();
    for (int i = 0; i < 10; ++i) anchor.start();
    EXPECT_FALSE(anchor.isRunning());
    ASSERT_EQ(log.withOp(c.op).size(), 1u) << c.op;
    EXPECT_EQ(log.withOp(c.op)[0].text, c.message);
    EXPECT_EQ(log.withOp(c.op)[0].kind, "warn");
    anchor.stop();  // ends the streak
    anchor.start();
    EXPECT_EQ(log.withOp(c.op).size(), 2u) << c.op;
    output.failStarts(0);
    output.setFormat({48000, 2});
    anchor.stop();
  }
  anchor.start();
  EXPECT_TRUE(anchor.isRunning());
}

TEST_F(SilenceAnchorTest, ASuccessEndsTheStreak) {
  output.failStarts(2);
  anchor.start();
  anchor.start();
  anchor.start();  // succeeds
  EXPECT_TRUE(anchor.isRunning());
  output.stopAllByPlatform();
  output.failStarts(1);
  anchor.start();
  EXPECT_EQ(log.withOp("capture.anchor_start").size(), 2u);
}

TEST_F(SilenceAnchorTest, StopWithoutStartDoesNothing) {
  anchor.stop();
  EXPECT_EQ(output.enginesMade(), 0u);
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace quorbel
