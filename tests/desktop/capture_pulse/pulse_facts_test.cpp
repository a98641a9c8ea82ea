// What the PulseAudio backend reads of a real server: devices, defaults and
// their changes, processes and who holds the microphone.
#include <unistd.h>

#include <chrono>

#include "desktop/capture/audio_device_queries.h"
#include "desktop/detection/mic_monitor.h"
#include "platform/audio/audio_system.h"
#include "tests/support/backend_tells.h"
#include "tests/desktop/capture_pulse/real_pulse.h"

namespace quorbel {
namespace {

namespace p = platform;
using PulseFacts = test::RealPulse;

TEST_F(PulseFacts, DevicesDefaultsAndTheirChangesComeFromTheServer) {
  const auto outputs = audioOutputDevices(*audio);
  const auto inputs = audioInputDevices(*audio);
  // The speaker's monitor is no microphone.
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(outputs[0].name, "Test-speaker");
  EXPECT_EQ(audioInputChannels(*audio, inputs[0].id), 1);
  EXPECT_EQ(audioInputChannels(*audio, outputs[0].id), 0);

  const p::AudioObjectID out = systemDevice(p::selector::defaultOutputDevice);
  const p::AudioObjectID in = systemDevice(p::selector::defaultInputDevice);
  EXPECT_EQ(out, outputs[0].id);
  EXPECT_EQ(in, inputs[0].id);
  EXPECT_EQ(audioStringProperty(*audio, out, p::selector::deviceUID, p::scope::global),
            "test-speaker");
  EXPECT_EQ(audioStringProperty(*audio, in, p::selector::deviceUID, p::scope::global),
            "test-microphone");
  EXPECT_EQ(audioAvailableRates(*audio, out), std::vector<int>{48000});
  // The null sink calls itself abstract: a virtual device.
  std::uint32_t transport = 0;
  std::uint32_t size = sizeof transport;
  EXPECT_EQ(audio->getPropertyData(out, {p::selector::transportType}, size, &transport),
            p::status::ok);
  EXPECT_EQ(transport, p::transport::virtualDevice);

  // A second speaker and a second microphone appear; the speaker becomes
  // the default through our own write, the microphone through the user's
  // settings; both go away again. All from the server's events.
  std::string module;
  ASSERT_EQ(test::runCommand({"pactl", "load-module", "module-null-sink",
                              "sink_name=second-speaker"}, &module),
            0);
  ASSERT_EQ(test::runCommand({"pactl", "load-module", "module-sine-source",
                              "source_name=second-microphone"}, &module),
            0);
  ASSERT_TRUE(waitFor([&] {
    return audioOutputDevices(*audio).size() == 2 && audioInputDevices(*audio).size() == 2;
  }));
  p::AudioObjectID second = 0;
  for (const auto& d : audioOutputDevices(*audio)) {
    if (d.id != out) second = d.id;
  }
  EXPECT_EQ(audio->setPropertyData(p::kAudioSystemObject, {p::selector::defaultOutputDevice},
                                   sizeof second, &second),
            p::status::ok);
  EXPECT_TRUE(waitFor([&] { return systemDevice(p::selector::defaultOutputDevice) == second; }));
  EXPECT_EQ(audio->setPropertyData(p::kAudioSystemObject, {p::selector::defaultOutputDevice},
                                   sizeof in, &in),
            p::status::badDevice);
  ASSERT_EQ(test::runCommand({"pactl", "set-default-source", "second-microphone"}), 0);
  EXPECT_TRUE(waitFor([&] {
    const p::AudioObjectID now = systemDevice(p::selector::defaultInputDevice);
    return now != 0 && now != in;
  }));
  // A monitor made the default source is still no microphone.
  ASSERT_EQ(test::runCommand({"pactl", "set-default-source", "test-speaker.monitor"}), 0);
  EXPECT_TRUE(waitFor([&] { return systemDevice(p::selector::defaultInputDevice) == 0; }));

  ASSERT_EQ(test::runCommand({"pactl", "unload-module", "module-null-sink"}), 0);
  ASSERT_EQ(test::runCommand({"pactl", "unload-module", "module-sine-source"}), 0);
  EXPECT_TRUE(waitFor([&] { return audioOutputDevices(*audio).empty(); }));
  EXPECT_EQ(audio->getPropertyData(second, {p::selector::nominalSampleRate}, size, &transport),
            p::status::badObject);
}

TEST_F(PulseFacts, TheCallAppHoldsTheMicrophoneAndARecorderOfTheSpeakersDoesNot) {
  const pid_t call = pulseCall(440, "Call").pid();
  const pid_t player = pulseCall(1000, "Player", "play").pid();
  const pid_t recorder =
      children.emplace_back(std::make_unique<test::ChildProgram>(std::vector<std::string>{
                                "parec", "-d", "test-speaker.monitor", "--raw", "/dev/null"}))
          ->pid();

  std::optional<AudioProcess> callProcess;
  ASSERT_TRUE(waitFor([&] {
    callProcess = processOf(call, true);
    auto r = processOf(recorder);
    auto pl = processOf(player);
    return callProcess && r && pl && processFlag(pl->id, p::selector::processIsRunningOutput) == 1;
  })) << "the helper programs never showed up";

  // A PulseAudio client is listed under the pid it reports, named by its
  // binary; it records from the default microphone.
  EXPECT_EQ(callProcess->bundleID, "pulse_call");
  const auto devices = audioPropertyArray<std::uint32_t>(*audio, callProcess->id,
                                                         p::selector::processDevices, p::scope::input);
  EXPECT_EQ(devices, std::vector<std::uint32_t>{systemDevice(p::selector::defaultInputDevice)});
  // Recording what the speaker plays is not holding the microphone.
  EXPECT_EQ(processFlag(processOf(recorder)->id, p::selector::processIsRunningInput), 0u);
  EXPECT_EQ(processFlag(processOf(player)->id, p::selector::processIsRunningInput), 0u);

  // Process ids are never reused: a player that comes back is a new
  // process.
  const p::AudioObjectID playerID = processOf(player)->id;
  children.erase(children.begin() + 1);
  ASSERT_TRUE(waitFor([&] { return !processOf(player); }));
  const pid_t again = pulseCall(1000, "Player", "play").pid();
  ASSERT_TRUE(waitFor([&] { return processOf(again).has_value(); }));
  EXPECT_NE(processOf(again)->id, playerID);
  std::int32_t gonePid = 0;
  std::uint32_t pidSize = sizeof gonePid;
  EXPECT_EQ(audio->getPropertyData(playerID, {p::selector::processPID}, pidSize, &gonePid),
            p::status::badObject);
}

TEST_F(PulseFacts, MicMonitorNamesTheCallAppAsHolderEvenWhileWeRecord) {
  const pid_t call = pulseCall(440, "Call").pid();
  MicMonitor monitor;
  monitor.choices = [](const std::string&) { return capture::AppChoice::unasked; };
  monitor.facts.hal = audio.get();
  const std::int32_t self = static_cast<std::int32_t>(::getpid());
  ASSERT_TRUE(waitFor([&] { return monitor.currentMicHolders(self).candidate.has_value(); }));
  EXPECT_EQ(monitor.currentMicHolders(self).candidate->proc.pid, call);

  // Our own capture holds the microphone too; excluded by our pid, the call
  // app stays the one holder.
  CaptureEngine engine(captureEnv());
  engine.start(*processOf(call, true), store.directory() / "rec-self.m4a", true);
  ASSERT_TRUE(waitFor([&] { return processOf(::getpid(), true).has_value(); }));
  const MicHolders holders = monitor.currentMicHolders(self);
  ASSERT_TRUE(holders.candidate.has_value());
  EXPECT_EQ(holders.candidate->proc.pid, call);
  engine.stop();
}

// With no PipeWire daemon to answer, the PulseAudio server is chosen. (Each
// test runs in a process of its own, so what this installs stays here.)
TEST_F(PulseFacts, ThePulseAudioServerIsChosenWhenNoPipeWireDaemonAnswers) {
  const auto nowhere = dir / "no-pipewire";
  std::filesystem::create_directories(nowhere);
  ::setenv("PIPEWIRE_RUNTIME_DIR", nowhere.c_str(), 1);
  ::unsetenv("QUORBEL_SIM_WORLD");
  EXPECT_EQ(p::AudioSystem::chooseAtStart(), "PulseAudio");
  EXPECT_EQ(audioStringProperty(p::AudioSystem::current().hal, p::kAudioSystemObject,
                                p::selector::name, p::scope::global),
            "PulseAudio");
  EXPECT_EQ(audioOutputDevices(p::AudioSystem::current().hal).size(), 1u);
}

// The application at rest waits for the server's word instead of polling:
// a process taking the microphone is always followed by a word from the
// backend after which the list shows it holding it.
TEST_F(PulseFacts, TheBackendTellsWhenAProcessTakesTheMicrophone) {
  pid_t call = 0;
  EXPECT_TRUE(test::toldWhen(
      *audio, [&] { call = pulseCall(440, "Call").pid(); },
      [&] {
        return processOf(call, true).has_value();
      },
      std::chrono::seconds(10)))
      << "no word from the backend within 10 s after which the call app held the microphone";
}

}  // namespace
}  // namespace quorbel
