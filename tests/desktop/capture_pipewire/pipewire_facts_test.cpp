// What the PipeWire backend reads of a real daemon: devices, defaults,
// processes and who holds the microphone.
#include <unistd.h>

#include <chrono>

#include "desktop/capture/audio_device_queries.h"
#include "desktop/detection/mic_monitor.h"
#include "platform/audio/audio_system.h"
#include "tests/support/backend_tells.h"
#include "tests/desktop/capture_pipewire/real_audio.h"

namespace quorbel {
namespace {

namespace p = platform;
using test::RealAudio;

p::AudioObjectID systemDevice(const p::AudioHal& hal, std::uint32_t selector) {
  p::AudioObjectID id = 0;
  std::uint32_t size = sizeof id;
  if (hal.getPropertyData(p::kAudioSystemObject, {selector}, size, &id) != p::status::ok) return 0;
  return id;
}

using PipeWireFacts = RealAudio;

TEST_F(PipeWireFacts, DevicesAndDefaultsComeFromTheDaemon) {
  const auto outputs = audioOutputDevices(*audio);
  const auto inputs = audioInputDevices(*audio);
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(outputs[0].name, "Test speaker");
  EXPECT_EQ(inputs[0].name, "Test microphone");
  EXPECT_EQ(audioInputChannels(*audio, inputs[0].id), 1);
  EXPECT_EQ(audioInputChannels(*audio, outputs[0].id), 0);

  const p::AudioObjectID out = systemDevice(*audio, p::selector::defaultOutputDevice);
  const p::AudioObjectID in = systemDevice(*audio, p::selector::defaultInputDevice);
  EXPECT_EQ(out, outputs[0].id);
  EXPECT_EQ(in, inputs[0].id);
  EXPECT_EQ(audioStringProperty(*audio, out, p::selector::deviceUID, p::scope::global),
            "test-speaker");
  EXPECT_EQ(audioStringProperty(*audio, in, p::selector::deviceUID, p::scope::global),
            "test-microphone");
  EXPECT_EQ(audioAvailableRates(*audio, out), std::vector<int>{48000});

  // Transport only where the node says: the pipe source calls itself
  // virtual, the null sink says nothing.
  EXPECT_FALSE(isContinuityMic(*audio, in));
  std::uint32_t transport = 0;
  std::uint32_t size = sizeof transport;
  EXPECT_EQ(audio->getPropertyData(in, {p::selector::transportType}, size, &transport),
            p::status::ok);
  EXPECT_EQ(transport, p::transport::virtualDevice);
  EXPECT_FALSE(audio->hasProperty(out, {p::selector::transportType}));
  EXPECT_FALSE(audio->hasProperty(in, {p::selector::dataSource, p::scope::input}));

  // A second speaker appears, becomes the default through our own write,
  // and goes away again: all from the daemon's events.
  ASSERT_EQ(test::runCommand({"pactl", "load-module", "module-null-sink",
                              "sink_name=second-speaker"}),
            0);
  ASSERT_TRUE(waitFor([&] { return audioOutputDevices(*audio).size() == 2; }));
  p::AudioObjectID second = 0;
  for (const auto& d : audioOutputDevices(*audio)) {
    if (d.id != out) second = d.id;
  }
  EXPECT_EQ(audio->setPropertyData(p::kAudioSystemObject, {p::selector::defaultOutputDevice},
                                   sizeof second, &second),
            p::status::ok);
  EXPECT_TRUE(waitFor([&] { return systemDevice(*audio, p::selector::defaultOutputDevice) == second; }));
  EXPECT_EQ(audio->setPropertyData(p::kAudioSystemObject, {p::selector::defaultOutputDevice},
                                   sizeof in, &in),
            p::status::badDevice);
  ASSERT_EQ(test::runCommand({"pactl", "unload-module", "module-null-sink"}), 0);
  EXPECT_TRUE(waitFor([&] { return audioOutputDevices(*audio).size() == 1; }));
  EXPECT_EQ(audio->getPropertyData(second, {p::selector::nominalSampleRate}, size, &transport),
            p::status::badObject);
}

TEST_F(PipeWireFacts, TheCallAppHoldsTheMicrophoneAndARecorderOfTheSpeakersDoesNot) {
  feedMic(300);
  const pid_t call = tone("call", 440).pid();
  const pid_t player = tone("play", 1000).pid();
  const pid_t recorder = tone("monitor").pid();
  const pid_t pulse =
      children.emplace_back(std::make_unique<test::ChildProgram>(
                                std::vector<std::string>{"pacat", "--raw", "/dev/zero"}))
          ->pid();

  ASSERT_TRUE(waitFor([&] {
    auto c = processOf(call);
    auto r = processOf(recorder);
    auto pl = processOf(player);
    auto pu = processOf(pulse);
    return c && r && pl && pu && processFlag(c->id, p::selector::processIsRunningInput) == 1 &&
           processFlag(c->id, p::selector::processIsRunningOutput) == 1 &&
           processFlag(pl->id, p::selector::processIsRunningOutput) == 1 &&
           processFlag(pu->id, p::selector::processIsRunningOutput) == 1;
  })) << "the helper programs never showed up as running";

  const auto callProcess = processOf(call);
  EXPECT_EQ(callProcess->bundleID, "org.example.call");
  const auto devices = audioPropertyArray<std::uint32_t>(*audio, callProcess->id,
                                                         p::selector::processDevices, p::scope::input);
  EXPECT_EQ(devices, std::vector<std::uint32_t>{systemDevice(*audio, p::selector::defaultInputDevice)});

  // Recording what the speaker plays is not holding the microphone.
  const auto recorderProcess = processOf(recorder);
  EXPECT_EQ(processFlag(recorderProcess->id, p::selector::processIsRunningInput), 0u);
  EXPECT_EQ(processFlag(processOf(player)->id, p::selector::processIsRunningInput), 0u);
  // A PulseAudio client is listed under the pid it reports, named by its
  // binary.
  EXPECT_EQ(processOf(pulse)->bundleID, "pacat");

  // Process ids are never reused: a player that comes back is a new
  // process.
  const p::AudioObjectID playerID = processOf(player)->id;
  children.erase(children.begin() + 2);
  ASSERT_TRUE(waitFor([&] { return !processOf(player); }));
  const pid_t again = tone("play", 1000).pid();
  ASSERT_TRUE(waitFor([&] { return processOf(again).has_value(); }));
  EXPECT_NE(processOf(again)->id, playerID);
  std::int32_t gonePid = 0;
  std::uint32_t pidSize = sizeof gonePid;
  EXPECT_EQ(audio->getPropertyData(playerID, {p::selector::processPID}, pidSize, &gonePid),
            p::status::badObject);
}

TEST_F(PipeWireFacts, MicMonitorNamesTheCallAppAsHolderEvenWhileWeRecord) {
  feedMic(300);
  const pid_t call = tone("call", 440).pid();
  tone("play", 1000);
  tone("monitor");
  std::string never;
  MicMonitor monitor;
  monitor.choices = [&](const std::string& name) {
    return name == never ? capture::AppChoice::never : capture::AppChoice::unasked;
  };
  monitor.facts.hal = audio.get();
  const std::int32_t self = static_cast<std::int32_t>(::getpid());

  ASSERT_TRUE(waitFor([&] { return monitor.currentMicHolders(self).candidate.has_value(); }));
  MicHolders holders = monitor.currentMicHolders(self);
  EXPECT_EQ(holders.candidate->proc.pid, call);
  EXPECT_EQ(holders.candidate->name, "org.example.call");
  EXPECT_FALSE(holders.denied);
  EXPECT_TRUE(monitor.phoneMicHolders().empty());

  // Our own capture holds the microphone too; excluded by our pid, the call
  // app stays the one holder.
  CaptureEngine engine(captureEnv());
  const auto target = holders.candidate->proc;
  engine.start(target, store.directory() / "rec-self.m4a", true);
  ASSERT_TRUE(waitFor([&] { return engine.ringState().micMax > 0.3f; }));
  const auto us = processOf(self);
  ASSERT_TRUE(us);
  EXPECT_EQ(processFlag(us->id, p::selector::processIsRunningInput), 1u);
  holders = monitor.currentMicHolders(self);
  ASSERT_TRUE(holders.candidate);
  EXPECT_EQ(holders.candidate->proc.pid, call);

  // The user said never for it: denied, and nothing else is a candidate.
  never = "org.example.call";
  holders = monitor.currentMicHolders(self);
  EXPECT_FALSE(holders.candidate);
  ASSERT_TRUE(holders.denied);
  EXPECT_EQ(holders.denied->proc.pid, call);
  engine.stop();

  // The call app hangs up: nobody holds the microphone.
  never.clear();
  children.erase(children.begin() + 1);
  EXPECT_TRUE(waitFor([&] { return !monitor.currentMicHolders(self).candidate; }));
}

// The choice at start: a named simulated world wins, else the daemon, else
// a wait for a server, saying so. (Each test runs in a process of its own,
// so what this installs stays here.)
TEST_F(PipeWireFacts, TheBackendIsChosenAtStart) {
  const std::string world = QUORBEL_AUDIO_WORLDS "/demo_call.json";
  ::setenv("QUORBEL_SIM_WORLD", world.c_str(), 1);
  EXPECT_EQ(p::AudioSystem::chooseAtStart(), "simulated world " + world);
  EXPECT_EQ(audioStringProperty(p::AudioSystem::current().hal, p::kAudioSystemObject,
                                p::selector::name, p::scope::global),
            "Simulated audio");

  ::unsetenv("QUORBEL_SIM_WORLD");
  EXPECT_EQ(p::AudioSystem::chooseAtStart(), "PipeWire");
  EXPECT_EQ(audioOutputDevices(p::AudioSystem::current().hal).size(), 1u);

  audio.reset();
  daemon->stop();
  EXPECT_EQ(p::AudioSystem::chooseAtStart(), "no audio server answered yet, trying again");
  EXPECT_TRUE(audioOutputDevices(p::AudioSystem::current().hal).empty());
  EXPECT_FALSE(p::AudioSystem::serverAnswers()) << "never a silent empty world";

  ::setenv("QUORBEL_SIM_WORLD", (world + ".missing").c_str(), 1);
  EXPECT_EQ(p::AudioSystem::chooseAtStart().rfind("simulated world unreadable, empty world", 0), 0u);
  EXPECT_TRUE(audioOutputDevices(p::AudioSystem::current().hal).empty());
  EXPECT_TRUE(p::AudioSystem::serverAnswers()) << "a simulated world, even an empty one";
  ::unsetenv("QUORBEL_SIM_WORLD");
}

// The application at rest waits for the daemon's word instead of polling:
// a process taking the microphone is always followed by a word from the
// backend after which the list shows it.
TEST_F(PipeWireFacts, TheBackendTellsWhenAProcessTakesTheMicrophone) {
  feedMic(300);
  pid_t call = 0;
  EXPECT_TRUE(test::toldWhen(
      *audio, [&] { call = tone("call", 440).pid(); },
      [&] {
        const auto c = processOf(call);
        return c && processFlag(c->id, p::selector::processIsRunningInput) == 1;
      },
      std::chrono::seconds(10)))
      << "no word from the backend within 10 s after which the call app held the microphone";
}

}  // namespace
}  // namespace quorbel
