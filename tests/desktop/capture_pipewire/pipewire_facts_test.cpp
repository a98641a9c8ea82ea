// What the PipeWire backend reads of a real daemon: devices, defaults,
// processes and who holds the microphone.
#include "desktop/capture/audio_device_queries.h"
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

}  // namespace
}  // namespace quorbel
