// The recording modes on a simulated machine in virtual time: each passes,
// skips and fails to start; system settings come back on every way out;
// nothing is left in the downloads folder but the last verdict line.
#include <gtest/gtest.h>

#include <sstream>

#include "desktop/capture/audio_device_queries.h"
#include "desktop/diagnostics/capture_modes.h"
#include "desktop/diagnostics/device_modes.h"
#include "desktop/diagnostics/self_test.h"
#include "desktop/diagnostics/store_modes.h"
#include "tests/desktop/capture_engine/sim_call.h"

namespace quorbel::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace p = platform;
using test::readFile;

class DiagnosticModes : public ::testing::Test {
 protected:
  DiagnosticModes() {
    fs::create_directories(sim.dir / "Downloads");
    fs::create_directories(sim.dir / "tmp");
    ctx.out = &out;
    ctx.err = &err;
    ctx.sleeper = [this](double s) { sim.run(s); };
    ctx.capture = sim.env();
    ctx.micAuthorization = &sim.world.micAuthorization();
    ctx.store = &sim.store;
    ctx.downloads = sim.dir / "Downloads";
    ctx.tempFolder = sim.dir / "tmp";
  }

  std::string verdictLine() const { return readFile(ctx.verdictFile()); }
  std::vector<std::string> downloadsFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(ctx.downloads)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  p::AudioObjectID defaultDevice(std::uint32_t selector) const {
    std::uint32_t id = 0;
    std::uint32_t size = sizeof id;
    sim.world.getPropertyData(p::kAudioSystemObject, {selector, p::scope::global, 0}, size, &id);
    return id;
  }
  double rateOf(const std::string& uid) const {
    double rate = 0;
    std::uint32_t size = sizeof rate;
    sim.world.getPropertyData(sim.world.deviceID(uid),
                              {p::selector::nominalSampleRate, p::scope::global, 0}, size, &rate);
    return rate;
  }
  static bool ends(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }
  void offerRates(const std::string& uid, std::vector<double> rates) {
    sim.world.updateDevice(uid, [&](p::SimDeviceSpec& s) {
      s.availableRates.clear();
      for (double r : rates) s.availableRates.push_back({r, r});
    });
  }

  test::SimCall sim;
  std::ostringstream out, err;
  DiagnosticContext ctx;
};

TEST_F(DiagnosticModes, EngineControlTestsPassOnAHealthyMachine) {
  const struct {
    const char* tail;
    int (*run)(const DiagnosticContext&);
  } cases[] = {
      {"SILENCE OK", runSilenceTest},
      {"HOLD OK", runHoldTest},
      {"PAUSE OK", runPauseTest},
      {"SWITCH OK", runSwitchTest},
      {"SWITCHDEEP OK", runSwitchDeepTest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(ctx), 0) << out.str();
    EXPECT_TRUE(ends(verdictLine(), c.tail)) << verdictLine();
    // Two tests in a row: the file holds only the last line, no recording.
    EXPECT_EQ(downloadsFiles(), std::vector<std::string>{"quorbel-capture.txt"});
  }
  EXPECT_EQ(defaultDevice(p::selector::defaultInputDevice), sim.world.deviceID("mic"));
  EXPECT_EQ(defaultDevice(p::selector::defaultOutputDevice), sim.world.deviceID("spk"));
  EXPECT_NE(out.str().find("switchtest: переключаю вход Built-in Microphone → USB Headset\n"),
            std::string::npos)
      << out.str();
}

TEST_F(DiagnosticModes, MuteIsExactlyZeroFromTheFirstFrame) {
  EXPECT_EQ(runMuteTest(ctx, 2.5), 0);
  EXPECT_TRUE(ends(verdictLine(), "MUTE OK")) << verdictLine();
  EXPECT_EQ(verdictLine().rfind("mutetest: L(my)=0.0000 R(app)=", 0), 0u) << verdictLine();
}

TEST_F(DiagnosticModes, MuteInAQuietRoomFailsInItsLineButExitsZero) {
  sim.world.removeProcess(test::SimCall::callPid);
  EXPECT_EQ(runMuteTest(ctx, 1), 0);
  EXPECT_TRUE(ends(verdictLine(), "MUTE FAIL")) << verdictLine();
  EXPECT_NE(err.str().find("mutetest"), std::string::npos);
}

TEST_F(DiagnosticModes, AStartThatFailsEndsWithStatusOneAndNoFiles) {
  const struct {
    const char* word;
    int (*run)(const DiagnosticContext&);
  } cases[] = {
      {"silencetest", runSilenceTest}, {"holdtest", runHoldTest},     {"pausetest", runPauseTest},
      {"switchtest", runSwitchTest},   {"switchdeep", runSwitchDeepTest},
  };
  for (const auto& c : cases) {
    out.str("");
    sim.world.failNext(p::SimAudioWorld::Call::aggregateCreate);
    EXPECT_EQ(c.run(ctx), 1) << c.word;
    EXPECT_NE(out.str().find(std::string(c.word) + ": старт не удался: "), std::string::npos)
        << out.str();
    EXPECT_TRUE(downloadsFiles().empty());
  }
  EXPECT_EQ(defaultDevice(p::selector::defaultInputDevice), sim.world.deviceID("mic"));
  EXPECT_EQ(defaultDevice(p::selector::defaultOutputDevice), sim.world.deviceID("spk"));
}

TEST_F(DiagnosticModes, SwitchTestsSkipWithoutASecondDevice) {
  sim.world.removeDevice("headset");
  EXPECT_EQ(runSwitchTest(ctx), 2);
  EXPECT_EQ(runSwitchDeepTest(ctx), 2);
  EXPECT_EQ(runSwitchRateTest(ctx), 2);
  EXPECT_EQ(out.str(),
            "switchtest: нужно ≥2 устройства ввода, есть 1 — тест пропущен\n"
            "switchdeep: нужно ≥2 микрофона (без телефона), есть 1 — тест пропущен\n"
            "switchrate: нужно ≥2 устройства вывода, есть 1 — тест пропущен\n");
  EXPECT_TRUE(downloadsFiles().empty());
}

TEST_F(DiagnosticModes, RateTestSkipsOnOneRateAndRestoresTheRateOnEveryWay) {
  EXPECT_EQ(runRateTest(ctx), 2);
  EXPECT_EQ(out.str(), "ratetest: у «Built-in Output» одна частота [48000] — тест пропущен\n");

  offerRates("spk", {44100, 48000});
  sim.world.updateDevice("spk", [](p::SimDeviceSpec& s) { s.nominalRate = 44100; });
  out.str("");
  EXPECT_EQ(runRateTest(ctx), 0) << out.str();
  EXPECT_TRUE(ends(verdictLine(), "RATE OK")) << verdictLine();
  EXPECT_EQ(verdictLine().rfind("ratetest: 48000→44100 ", 0), 0u) << verdictLine();
  EXPECT_EQ(rateOf("spk"), 44100);

  sim.world.failNext(p::SimAudioWorld::Call::aggregateCreate);
  EXPECT_EQ(runRateTest(ctx), 1);
  EXPECT_EQ(rateOf("spk"), 44100);
  EXPECT_EQ(downloadsFiles(), std::vector<std::string>{"quorbel-capture.txt"});
}

TEST_F(DiagnosticModes, RateRefusedMidRecordingLeavesNoRecording) {
  offerRates("spk", {44100, 48000});
  int sleeps = 0;
  ctx.sleeper = [&](double s) {
    // During the recording the device stops offering the rate it is switched to.
    if (++sleeps == 1) offerRates("spk", {48000});
    sim.run(s);
  };
  EXPECT_EQ(runRateTest(ctx), 2);
  EXPECT_NE(out.str().find("ratetest: устройство не приняло 44100 Гц посреди записи — тест пропущен\n"),
            std::string::npos)
      << out.str();
  EXPECT_TRUE(downloadsFiles().empty());
  EXPECT_EQ(rateOf("spk"), 48000);
}

TEST(DiagnosticModesEmptyWorld, SkipOrFailToStartAndLeaveNothing) {
  test::TempDir dir;
  p::ManualClock clock;
  p::SimAudioWorld world(clock);
  p::ManualLoop loop(clock);
  RecordingsStore store;
  store.root = dir / "recordings";
  std::ostringstream out, err;
  DiagnosticContext ctx;
  ctx.out = &out;
  ctx.err = &err;
  ctx.sleeper = [&](double s) { loop.advance(s); };
  ctx.capture.hal = &world;
  ctx.capture.hostClock = &world;
  ctx.capture.outputKeepAlive = &world.outputKeepAlive();
  ctx.capture.lidState = &world.lidState();
  ctx.capture.clock = &clock;
  ctx.capture.drainQueue = std::make_shared<p::ManualQueue>(loop);
  ctx.capture.store = &store;
  ctx.micAuthorization = &world.micAuthorization();
  ctx.store = &store;
  ctx.downloads = dir.path();
  const struct {
    int (*run)(const DiagnosticContext&);
    int status;
  } cases[] = {{runSilenceTest, 1}, {runHoldTest, 1},       {runPauseTest, 1},
               {runSwitchTest, 2},  {runSwitchDeepTest, 2}, {runSwitchRateTest, 2},
               {runRateTest, 2},    {runDevicesTest, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.run(ctx), c.status) << out.str();
  EXPECT_EQ(runMuteTest(ctx, 1), 1);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "recordings") << e.path();
  }
}

TEST_F(DiagnosticModes, SwitchRateRecordsAcrossTwoRatesAndPutsThemBack) {
  offerRates("spk", {44100, 48000});
  offerRates("headset", {48000});
  EXPECT_EQ(runSwitchRateTest(ctx), 2);
  EXPECT_NE(out.str().find("switchrate: у выводов нет двух разных частот ([44100, 48000] / "
                           "[48000]) — тест пропущен\n"),
            std::string::npos)
      << out.str();

  offerRates("headset", {44100, 48000});
  out.str("");
  const int status = runSwitchRateTest(ctx);
  EXPECT_EQ(verdictLine().rfind("switchrate: 48000→44100→48000 ", 0), 0u) << verdictLine();
  EXPECT_EQ(status, ends(verdictLine(), "SWITCHRATE OK") ? 0 : 1) << verdictLine();
  EXPECT_EQ(rateOf("spk"), 48000);
  EXPECT_EQ(rateOf("headset"), 48000);
  EXPECT_EQ(defaultDevice(p::selector::defaultOutputDevice), sim.world.deviceID("spk"));
  EXPECT_EQ(downloadsFiles(), std::vector<std::string>{"quorbel-capture.txt"});
}

TEST_F(DiagnosticModes, DevicesListsWhatThePickersWouldTake) {
  EXPECT_EQ(runDevicesTest(ctx), 0);
  const std::string text = out.str();
  for (const char* line : {"devices: выход      = Built-in Output  [входных каналов: 0]\n",
                           "devices: микрофон   = Built-in Microphone  [каналов: 1]\n",
                           "devices: одно устройство (гарнитура)? нет\n",
                           "devices: дорожка микрофона ожидается под индексом 0\n",
                           "devices: разрешение микрофона = 3 (3 = выдано)\n",
                           "     Built-in Output: сейчас 48000, умеет [48000]\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
  ctx.pinnedMicUID = "headset";
  out.str("");
  runDevicesTest(ctx);
  EXPECT_NE(out.str().find("devices: авто-режим возьмёт  = закреплён руками: headset\n"),
            std::string::npos)
      << out.str();
}

TEST_F(DiagnosticModes, WriterTestMeasuresTenSecondsAndLeavesNothing) {
  EXPECT_EQ(runWriterTest(ctx), 0) << out.str();
  EXPECT_TRUE(ends(verdictLine(), "WRITER OK")) << verdictLine();
  EXPECT_EQ(verdictLine().rfind("writertest: 16000+48000 → длительность=", 0), 0u);
  EXPECT_TRUE(fs::is_empty(ctx.tempFolder));

  ctx.tempFolder = sim.dir / "missing";
  EXPECT_EQ(runWriterTest(ctx), 1);
}

TEST_F(DiagnosticModes, StoreRecordingLeavesTheStoreAsItWas) {
  const auto before = sim.store.list();
  EXPECT_EQ(runStoreRec(ctx, 2), 0) << out.str();
  EXPECT_EQ(verdictLine().rfind("storerec: файл=", 0), 0u) << verdictLine();
  EXPECT_NE(verdictLine().find("очередь=1 файл(ов)"), std::string::npos) << verdictLine();
  EXPECT_EQ(sim.store.list(), before);

  out.str("");
  EXPECT_EQ(runStoreRec(ctx, 0), 0) << out.str();

  sim.store.maxQueueBytes = 0;
  out.str("");
  EXPECT_EQ(runStoreRec(ctx, 2), 1);
  EXPECT_EQ(out.str().rfind("storerec: нельзя писать: ", 0), 0u) << out.str();
}

TEST_F(DiagnosticModes, SelfTestKeepsItsRecordingAndJudgesTheTap) {
  SelfTestOptions options;
  options.seconds = 2;
  options.target = "EXAMPLE.CALL";
  options.muted = true;
  EXPECT_EQ(runSelfTest(ctx, options), 0) << out.str();
  EXPECT_NE(out.str().find("selftest: target pid=100 bundle=com.example.call\n"
                           "selftest: includeMic=true target=process\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(verdictLine().rfind("selftest: 2.0c L(mic)=0.0000 R(app)=", 0), 0u) << verdictLine();
  EXPECT_TRUE(ends(verdictLine(), "verdict=TAP_OK")) << verdictLine();
  EXPECT_TRUE(fs::exists(ctx.captureFile()));

  sim.world.removeProcess(test::SimCall::callPid);
  options.target = "nobody";
  out.str("");
  EXPECT_EQ(runSelfTest(ctx, options), 0);
  EXPECT_NE(out.str().find("target=GLOBAL"), std::string::npos);
  EXPECT_TRUE(ends(verdictLine(), "verdict=TAP_EMPTY")) << verdictLine();
}

}  // namespace
}  // namespace quorbel::diagnostics
