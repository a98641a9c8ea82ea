// The modes that check services rather than recordings: the core bridge,
// the microphone holders, telemetry scrubbing and sending, and the world a
// mode runs in.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>

#include "desktop/diagnostics/diagnostic_world.h"
#include "desktop/diagnostics/ffi_test.h"
#include "desktop/diagnostics/mic_test.h"
#include "desktop/diagnostics/telemetry_check.h"
#include "tests/desktop/capture_engine/sim_call.h"
#include "tests/desktop/services/telemetry_fixture.h"

namespace quorbel::diagnostics {
namespace {

namespace fs = std::filesystem;

struct Streams {
  std::ostringstream out, err;
  DiagnosticContext ctx;
  Streams() {
    ctx.out = &out;
    ctx.err = &err;
  }
};

TEST(FfiTest, TheRealCorePassesAllThreeLines) {
  Streams s;
  EXPECT_EQ(runFfiTest(s.ctx), 0);
  EXPECT_EQ(s.out.str(),
            "ffitest: start=1 app=us.zoom.xos stop=2 dur=100.0 decide=[0,1,2] kind=[1,0,2,3] "
            "мессенджер: заметка=0 звонок=1\n"
            "ffitest: сайт: диктовка_старт=false meet=1 meta=[0,1,0] qor_decide_session(2)=3 "
            "без_кадров_откат=true имя=Google Meet\n"
            "FFITEST PASS: мост между приложением и ядром решений работает\n");
}

TEST(MicTest, ListsHoldersAndNamesTheCallThatHoldsTheMicrophone) {
  test::SimCall sim;
  platform::SimProcessSpec player;
  player.pid = 200;
  player.bundleID = "org.example.player";
  player.runningOutput = true;
  sim.world.addProcess(player);
  platform::SimProcessSpec idle;
  idle.pid = 300;
  idle.bundleID = "org.example.idle";
  sim.world.addProcess(idle);
  Streams s;
  DesktopFacts facts;
  facts.hal = &sim.world;
  EXPECT_EQ(runMicTest(s.ctx, facts, 1), 0);
  const std::string text = s.out.str();
  EXPECT_EQ(text.rfind("mictest: процессы с аудио-активностью (in=вход/мик, out=выход):\n", 0), 0u);
  EXPECT_NE(text.find("  in=1 out=1 run=1  com.example.call  ["), std::string::npos) << text;
  EXPECT_NE(text.find("  in=0 out=1 run=1  org.example.player  [неизвестный]\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("org.example.idle"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("→ держит микрофон: com.example.call\n")) << text;

  // Our own process is never the holder.
  Streams own;
  runMicTest(own.ctx, facts, test::SimCall::callPid);
  EXPECT_TRUE(own.out.str().ends_with("→ микрофон свободен\n")) << own.out.str();
}

class TelemetryCheck : public test::TelemetryTest {
 protected:
  TelemetryCheckInputs inputs() {
    TelemetryCheckInputs in;
    in.defaults = &defaults;
    // The folder the scrubber itself takes out.
    in.home = std::getenv("HOME") ? std::getenv("HOME") : "";
    in.identify = [this] { identified = true; };
    return in;
  }
  bool identified = false;
};

TEST_F(TelemetryCheck, ScrubsLimitsAndSendsTheControlEvent) {
  Streams s;
  EXPECT_EQ(runTelemetryTest(s.ctx, inputs()), 0) << s.out.str();
  EXPECT_TRUE(identified);
  const std::string text = s.out.str();
  EXPECT_EQ(text.find("СЛОМАНО"), std::string::npos) << text;
  EXPECT_NE(text.find("telemetrytest: ок глушитель повторов (из 5 одинаковых прошло 1)\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(
      "telemetrytest: проверь проект quorbel-desktop в GlitchTip — событие должно появиться за "
      "минуту\n"));
  ASSERT_TRUE(tracker.waitForItems(1));
  bool ping = false;
  for (const auto& e : tracker.itemsOfType("event")) {
    ping = ping || e.raw.find("selftest.ping") != std::string::npos;
  }
  EXPECT_TRUE(ping);
  EXPECT_NE(tracker.allBodies().find("шаг перед контрольным событием"), std::string::npos);
  EXPECT_EQ(tracker.allBodies().find("eyJ"), std::string::npos);
}

TEST_F(TelemetryCheck, ReportingOffTellsWhy) {
  defaults.setBool("telemetryEnabled", false);
  Streams off;
  EXPECT_EQ(runTelemetryTest(off.ctx, inputs()), 1);
  EXPECT_EQ(off.out.str(), "telemetrytest: ВЫКЛЮЧЕНА — человек снял галочку отправки отчётов\n");

  Telemetry::stop();
  defaults.remove("telemetryEnabled");
  install(nlohmann::json::object());
  Streams noKey;
  EXPECT_EQ(runTelemetryTest(noKey.ctx, inputs()), 1);
  EXPECT_EQ(noKey.out.str(), "telemetrytest: ВЫКЛЮЧЕНА — в бандле нет ключа GlitchTipDSN\n");
  EXPECT_FALSE(identified);
}

TEST(DiagnosticWorldTest, AVirtualWorldRunsSleepsWithoutWaiting) {
  test::TempDir dir;
  test::writeFile(dir / "world.json", R"({"clock": "virtual", "devices": [
      {"uid": "spk", "output": [2]}], "defaults": {"output": "spk"}})");
  ::setenv("QUORBEL_SIM_WORLD", (dir / "world.json").c_str(), 1);
  std::ostringstream out, err;
  {
    DiagnosticWorld world(out, err);
    EXPECT_TRUE(world.virtualTime());
    const auto started = std::chrono::steady_clock::now();
    world.context().sleep(3600);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
  ::setenv("QUORBEL_SIM_WORLD", (dir / "missing.json").c_str(), 1);
  EXPECT_THROW(DiagnosticWorld(out, err), std::runtime_error);
  ::unsetenv("QUORBEL_SIM_WORLD");
}

TEST(DiagnosticWorldTest, DownloadsFolderFollowsUserDirsElseHome) {
  test::TempDir dir;
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  EXPECT_EQ(downloadsFolder(), dir.path());
  fs::create_directories(dir / "config");
  test::writeFile(dir / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
  EXPECT_EQ(downloadsFolder(), dir.path());  // named but missing
  fs::create_directories(dir / "Загрузки");
  EXPECT_EQ(downloadsFolder(), dir / "Загрузки");
  ::setenv("HOME", oldHome.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quorbel::diagnostics
