#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/audio/audio_system.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/clock.h"
#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

std::filesystem::path sourceDir() {
  const char* dir = std::getenv("QUORBEL_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

TEST(SimWorldLoad, TheDemoWorldLoadsWithItsDevicesProcessesAndDefaults) {
  ManualClock clock;
  SimAudioWorld world(clock);
  world.loadFile(sourceDir() / "data/audio/demo_call.json");

  const AudioObjectID headset = world.deviceID("USBHeadset");
  ASSERT_NE(headset, 0u);
  std::optional<std::string> name;
  world.getPropertyString(headset, {selector::name}, name);
  EXPECT_EQ(name, "USB Headset");
  std::uint32_t transport = 0, size = 4;
  world.getPropertyData(headset, {selector::transportType}, size, &transport);
  EXPECT_EQ(transport, transport::usb);

  AudioObjectID out = 0;
  size = 4;
  world.getPropertyData(kAudioSystemObject, {selector::defaultOutputDevice}, size, &out);
  EXPECT_EQ(out, world.deviceID("BuiltInSpeakerDevice"));
  ASSERT_NE(world.processID(4242), 0u);
  std::uint32_t runningOutput = 0;
  size = 4;
  world.getPropertyData(world.processID(4343), {selector::processIsRunningOutput}, size,
                        &runningOutput);
  EXPECT_EQ(runningOutput, 1u) << "a process given a signal plays it unless told otherwise";
  EXPECT_EQ(world.lidState().clamshellClosed(), false);
  EXPECT_EQ(world.micAuthorization().status(), MicAuthorization::Status::authorized);
}

TEST(SimWorldLoad, RecordedSoundsPlayFromTheirWavFile) {
  test::TempDir dir;
  std::vector<float> ramp(800);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1000.0f;
  writeWav16(dir / "voice.wav", 8000, ramp);
  test::writeFile(dir / "world.json", R"({
    "devices": [{"uid": "mic", "input": [1], "signal": {"kind": "wav", "file": "voice.wav"}}],
    "lidClosed": null,
    "micAuthorization": "notDetermined"
  })");
  ManualClock clock(0.0);
  SimAudioWorld world(clock);
  world.loadFile(dir / "world.json");

  AudioDeviceIOProcID proc = 0;
  std::vector<float> heard;
  const AudioObjectID mic = world.deviceID("mic");
  world.createIOProcID(mic,
                       [&](const AudioTimeStamp&, const AudioBufferList& list,
                           const AudioTimeStamp&) {
                         const auto* d = static_cast<const float*>(list.buffers[0].data);
                         heard.insert(heard.end(), d, d + list.buffers[0].dataByteSize / 4);
                       },
                       proc);
  world.deviceStart(mic, proc);
  clock.advance(512.0 / 48000.0);
  world.pump();
  ASSERT_EQ(heard.size(), 512u);
  // Sample 96 at 48 kHz is 2 ms in: sample 16 of the 8 kHz ramp.
  EXPECT_NEAR(heard[96], 0.016, 1e-3);
  EXPECT_EQ(world.lidState().clamshellClosed(), std::nullopt);

  bool granted = false;
  world.micAuthorization().request([&](bool g) { granted = g; });
  EXPECT_TRUE(granted);
}

TEST(SimWorldLoad, BrokenWorldsAreRejectedWithAReason) {
  test::TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "{"},
      {"device without uid", R"({"devices": [{"name": "x"}]})"},
      {"bad transport code", R"({"devices": [{"uid": "x", "transport": "toolong"}]})"},
      {"unknown signal", R"({"devices": [{"uid": "x", "signal": {"kind": "jazz"}}]})"},
      {"missing wav", R"({"devices": [{"uid": "x", "signal": {"kind": "wav", "file": "no.wav"}}]})"},
  };
  for (const auto& [what, text] : cases) {
    test::writeFile(dir / "w.json", text);
    ManualClock clock;
    SimAudioWorld world(clock);
    EXPECT_THROW(world.loadFile(dir / "w.json"), std::runtime_error) << what;
  }
}

TEST(SimWorldLoad, SpeechSoundsLikeTalkWithPauses) {
  const Signal speech = Signal::speech(0.5, 9);
  // Windows of 50 ms over 10 s: loud ones and silent ones both occur.
  int loud = 0, silent = 0;
  for (int w = 0; w < 200; ++w) {
    double peak = 0;
    for (int i = 0; i < 2400; ++i) {
      peak = std::max(peak, std::abs(static_cast<double>(speech.valueAt(w * 0.05 + i / 48000.0))));
    }
    if (peak > 0.1) ++loud;
    if (peak <= 0.01) ++silent;
  }
  EXPECT_GT(loud, 100);
  EXPECT_GT(silent, 10);
}

TEST(AudioSystem, AnInstalledWorldIsWhatEveryoneSees) {
  auto world = std::make_shared<SimAudioWorld>(SystemClock::shared());
  SimDeviceSpec d;
  d.uid = "only";
  world->addDevice(d);
  AudioSystem::install(world);
  EXPECT_EQ(&AudioSystem::current().hal, world.get());
  EXPECT_EQ(&AudioSystem::current().lidState, &world->lidState());
}

}  // namespace
}  // namespace quorbel::platform
