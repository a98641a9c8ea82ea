#include <gtest/gtest.h>

#include <cstring>

#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/clock.h"

namespace quorbel::platform {
namespace {

class SimWorldProperties : public ::testing::Test {
 protected:
  SimWorldProperties() {
    SimDeviceSpec speaker;
    speaker.uid = "spk";
    speaker.name = "Speakers";
    speaker.outputChannels = {2};
    speakerID = world.addDevice(speaker);

    SimDeviceSpec mic;
    mic.uid = "mic";
    mic.name = "Mic";
    mic.inputChannels = {1, 2};
    mic.dataSource = dataSource::internalMicrophone;
    mic.availableRates = {{8000, 8000}, {16000, 48000}};
    micID = world.addDevice(mic);

    SimProcessSpec zoom;
    zoom.pid = 77;
    zoom.bundleID = "us.zoom.xos";
    zoom.runningInput = true;
    zoom.inputDevices = {"mic", "gone-device"};
    zoomID = world.addProcess(zoom);

    SimProcessSpec bare;
    bare.pid = 78;
    bareID = world.addProcess(bare);

    world.setDefaultOutput("spk");
    world.setDefaultInput("mic");
  }

  template <class T>
  std::vector<T> readArray(AudioObjectID object, PropertyAddress address) {
    std::uint32_t size = 0;
    EXPECT_EQ(world.getPropertyDataSize(object, address, size), status::ok);
    std::vector<T> out(size / sizeof(T));
    EXPECT_EQ(world.getPropertyData(object, address, size, out.data()), status::ok);
    return out;
  }

  template <class T>
  OSStatus readScalar(AudioObjectID object, PropertyAddress address, T& value) {
    std::uint32_t size = sizeof(T);
    return world.getPropertyData(object, address, size, &value);
  }

  ManualClock clock;
  SimAudioWorld world{clock};
  AudioObjectID speakerID = 0, micID = 0, zoomID = 0, bareID = 0;
};

TEST_F(SimWorldProperties, SystemObjectListsDevicesProcessesAndDefaults) {
  EXPECT_EQ(readArray<AudioObjectID>(kAudioSystemObject, {selector::devices}),
            (std::vector<AudioObjectID>{speakerID, micID}));
  EXPECT_EQ(readArray<AudioObjectID>(kAudioSystemObject, {selector::processes}),
            (std::vector<AudioObjectID>{zoomID, bareID}));
  AudioObjectID out = 0, in = 0;
  EXPECT_EQ(readScalar(kAudioSystemObject, {selector::defaultOutputDevice}, out), status::ok);
  EXPECT_EQ(readScalar(kAudioSystemObject, {selector::defaultInputDevice}, in), status::ok);
  EXPECT_EQ(out, speakerID);
  EXPECT_EQ(in, micID);

  world.updateDevice("spk", [](SimDeviceSpec& s) { s.alive = false; });
  EXPECT_EQ(readArray<AudioObjectID>(kAudioSystemObject, {selector::devices}),
            (std::vector<AudioObjectID>{micID}));
  EXPECT_EQ(readScalar(kAudioSystemObject, {selector::defaultOutputDevice}, out), status::ok);
  EXPECT_EQ(out, 0u) << "a dead default reads as no device";
}

TEST_F(SimWorldProperties, DeviceStreamsRatesAndDataSource) {
  std::uint32_t size = 0;
  ASSERT_EQ(world.getPropertyDataSize(micID, {selector::streamConfiguration, scope::input}, size),
            status::ok);
  std::vector<std::byte> bytes(size);
  ASSERT_EQ(world.getPropertyData(micID, {selector::streamConfiguration, scope::input}, size,
                                  bytes.data()),
            status::ok);
  auto config = decodeStreamConfiguration(bytes.data(), bytes.size());
  ASSERT_TRUE(config);
  ASSERT_EQ(config->size(), 2u);
  EXPECT_EQ((*config)[0].numberChannels, 1u);
  EXPECT_EQ((*config)[1].numberChannels, 2u);

  auto ranges = readArray<AudioValueRange>(micID, {selector::availableNominalRates});
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1].minimum, 16000);
  EXPECT_EQ(ranges[1].maximum, 48000);

  std::uint32_t source = 0;
  EXPECT_EQ(readScalar(micID, {selector::dataSource, scope::input}, source), status::ok);
  EXPECT_EQ(source, dataSource::internalMicrophone);
  EXPECT_NE(readScalar(speakerID, {selector::dataSource, scope::input}, source), status::ok);

  AudioStreamBasicDescription format;
  EXPECT_EQ(readScalar(micID, {selector::streamFormat, scope::input}, format), status::ok);
  EXPECT_EQ(format.sampleRate, 48000);
  EXPECT_EQ(format.channelsPerFrame, 1u);
}

TEST_F(SimWorldProperties, ProcessesAndStrings) {
  std::optional<std::string> text;
  EXPECT_EQ(world.getPropertyString(zoomID, {selector::processBundleID}, text), status::ok);
  EXPECT_EQ(text, "us.zoom.xos");
  EXPECT_EQ(world.getPropertyString(bareID, {selector::processBundleID}, text), status::ok);
  EXPECT_FALSE(text) << "a process without bundle gives a null string";

  std::int32_t pid = 0;
  EXPECT_EQ(readScalar(zoomID, {selector::processPID}, pid), status::ok);
  EXPECT_EQ(pid, 77);
  // Unknown device UIDs in a process's list are left out.
  EXPECT_EQ(readArray<AudioObjectID>(zoomID, {selector::processDevices, scope::input}),
            (std::vector<AudioObjectID>{micID}));

  std::uint32_t running = 0;
  EXPECT_EQ(readScalar(micID, {selector::isRunningSomewhere, scope::input}, running), status::ok);
  EXPECT_EQ(running, 1u) << "the process records from it";
  EXPECT_EQ(readScalar(speakerID, {selector::isRunningSomewhere, scope::input}, running),
            status::ok);
  EXPECT_EQ(running, 0u);
}

TEST_F(SimWorldProperties, FailureResultsCallersRelyOn) {
  std::uint32_t value = 0;
  struct Case {
    const char* what;
    AudioObjectID object;
    PropertyAddress address;
    OSStatus expected;
  };
  const Case cases[] = {
      {"unknown object", 999, {selector::name}, status::badObject},
      {"unknown selector", micID, {fourCC("zzzz")}, status::unknownProperty},
      {"bad element", micID, {selector::transportType, scope::global, 3}, status::unknownProperty},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readScalar(c.object, c.address, value), c.expected) << c.what;
  }
  // A scalar read into a short buffer fails; an array read gives what fits.
  std::uint16_t tiny = 0;
  std::uint32_t size = sizeof tiny;
  EXPECT_EQ(world.getPropertyData(micID, {selector::transportType}, size, &tiny),
            status::badPropertySize);
  AudioObjectID one = 0;
  size = sizeof one;
  EXPECT_EQ(world.getPropertyData(kAudioSystemObject, {selector::devices}, size, &one), status::ok);
  EXPECT_EQ(size, sizeof one);
  EXPECT_EQ(one, speakerID);

  world.failProperty(micID, selector::name);
  std::optional<std::string> text;
  EXPECT_NE(world.getPropertyString(micID, {selector::name}, text), status::ok);
  world.failProperty(micID, selector::streamConfiguration, scope::input);
  EXPECT_NE(world.getPropertyDataSize(micID, {selector::streamConfiguration, scope::input}, size),
            status::ok);
  EXPECT_EQ(world.getPropertyDataSize(micID, {selector::streamConfiguration, scope::output}, size),
            status::ok)
      << "only the named scope fails";
  world.clearPropertyFailures();
  EXPECT_EQ(world.getPropertyString(micID, {selector::name}, text), status::ok);
}

TEST_F(SimWorldProperties, WritesDefaultsAndNominalRate) {
  EXPECT_EQ(world.setPropertyData(kAudioSystemObject, {selector::defaultInputDevice},
                                  sizeof(AudioObjectID), &speakerID),
            status::ok);
  AudioObjectID in = 0;
  readScalar(kAudioSystemObject, {selector::defaultInputDevice}, in);
  EXPECT_EQ(in, speakerID);

  const double offered = 16000, refused = 11025;
  EXPECT_EQ(world.setPropertyData(micID, {selector::nominalSampleRate}, sizeof offered, &offered),
            status::ok);
  EXPECT_EQ(world.setPropertyData(micID, {selector::nominalSampleRate}, sizeof refused, &refused),
            status::illegalOperation);
  double rate = 0;
  readScalar(micID, {selector::nominalSampleRate}, rate);
  EXPECT_EQ(rate, 16000);
}

}  // namespace
}  // namespace quorbel::platform
