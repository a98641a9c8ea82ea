#include <gtest/gtest.h>

#include "desktop/capture/audio_device_queries.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/clock.h"

namespace quorbel {
namespace {

namespace p = platform;

class DeviceQueries : public ::testing::Test {
 protected:
  AudioObjectID add(const std::string& uid, const std::string& name, std::uint32_t transport,
                    std::vector<std::uint32_t> input, std::vector<std::uint32_t> output = {},
                    std::optional<std::uint32_t> source = std::nullopt,
                    std::vector<p::AudioValueRange> rates = {}) {
    p::SimDeviceSpec spec;
    spec.uid = uid;
    spec.name = name;
    spec.transport = transport;
    spec.inputChannels = std::move(input);
    spec.outputChannels = std::move(output);
    spec.dataSource = source;
    spec.availableRates = std::move(rates);
    return world.addDevice(spec);
  }

  p::ManualClock clock;
  p::SimAudioWorld world{clock};
};

TEST_F(DeviceQueries, InputAndOutputDevicesByTheirStreams) {
  const auto interfaceID = add("usb", "Interface", p::transport::usb, {1, 2}, {2});
  const auto speakerID = add("spk", "Speakers", p::transport::builtIn, {}, {2});
  const auto micID = add("mic", "Mic", p::transport::builtIn, {1});
  const auto nameless = add("odd", "Odd", p::transport::usb, {1});
  world.failProperty(nameless, p::selector::name);

  EXPECT_EQ(audioInputChannels(world, interfaceID), 3);
  EXPECT_EQ(audioInputChannels(world, speakerID), 0);
  EXPECT_EQ(audioInputChannels(world, 0), 0);
  EXPECT_EQ(audioInputDevices(world),
            (std::vector<AudioDevice>{{interfaceID, "Interface"}, {micID, "Mic"}, {nameless, "?"}}));
  EXPECT_EQ(audioOutputDevices(world),
            (std::vector<AudioDevice>{{interfaceID, "Interface"}, {speakerID, "Speakers"}}));

  world.failProperty(micID, p::selector::streamConfiguration, p::scope::input);
  EXPECT_EQ(audioInputDevices(world).size(), 2u) << "an unreadable configuration is no input";
  world.failProperty(p::kAudioSystemObject, p::selector::devices);
  EXPECT_TRUE(audioInputDevices(world).empty());
}

TEST_F(DeviceQueries, PropertyArraysAndStrings) {
  const auto micID = add("mic", "Mic", p::transport::builtIn, {1});
  EXPECT_EQ(audioPropertyArray<AudioObjectID>(world, p::kAudioSystemObject, p::selector::devices,
                                              p::scope::global),
            std::vector<AudioObjectID>{micID});
  EXPECT_TRUE(audioPropertyArray<AudioObjectID>(world, 4242, p::selector::devices,
                                                p::scope::global)
                  .empty());
  EXPECT_TRUE(audioPropertyArray<AudioObjectID>(world, p::kAudioSystemObject,
                                                p::selector::processes, p::scope::global)
                  .empty())
      << "no processes: size 0";
  EXPECT_EQ(audioStringProperty(world, micID, p::selector::deviceUID, p::scope::global), "mic");
  EXPECT_EQ(audioStringProperty(world, micID, p::fourCC("nope"), p::scope::global), std::nullopt);
}

TEST_F(DeviceQueries, PhonesByTransportOrName) {
  struct Case {
    const char* name;
    std::uint32_t transport;
    bool phone;
  };
  const Case cases[] = {
      {"Continuity wired", p::transport::continuityWired, true},
      {"Continuity wireless", p::transport::continuityWireless, true},
      {"Anna's iPhone Microphone", p::transport::usb, true},
      {"iPad Mic", p::transport::bluetooth, true},
      {"ANNA'S IPHONE", p::transport::usb, false},
      {"Studio Mic", p::transport::usb, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto id = add("d" + std::to_string(n++), c.name, c.transport, {1});
    EXPECT_EQ(isContinuityMic(world, id), c.phone) << c.name;
  }
  const auto unreadable = add("u", "iPhone", p::transport::usb, {1});
  world.failProperty(unreadable, p::selector::transportType);
  EXPECT_TRUE(isContinuityMic(world, unreadable)) << "an unreadable transport falls to the name";
}

TEST_F(DeviceQueries, AvailableRatesExpandRangesOverTheStandardRates) {
  struct Case {
    const char* what;
    std::vector<p::AudioValueRange> ranges;
    std::vector<int> rates;
  };
  const std::vector<Case> cases = {
      {"one wide range", {{44100, 48000}}, {44100, 48000}},
      {"a point and a range",
       {{8000, 8000}, {16000, 48000}},
       {8000, 16000, 22050, 24000, 32000, 44100, 48000}},
      {"overlaps counted once", {{48000, 48000}, {44100, 48000}}, {44100, 48000}},
      {"an odd point rate is kept", {{47999, 47999}}, {47999}},
      {"non-positive minimum ignored", {{0, 48000}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto id = add("r" + std::to_string(n++), "R", p::transport::usb, {1}, {}, {}, c.ranges);
    EXPECT_EQ(audioAvailableRates(world, id), c.rates) << c.what;
  }
  EXPECT_TRUE(audioAvailableRates(world, 999).empty());
}

TEST_F(DeviceQueries, MicrophoneCandidates) {
  const auto builtIn =
      add("bi", "MacBook Microphone", p::transport::builtIn, {1}, {}, p::dataSource::internalMicrophone);
  const auto virtualMic = add("v", "Loopback", p::transport::virtualDevice, {2});
  const auto aggregate = add("g", "Aggregate", p::transport::aggregate, {2});
  const auto phone = add("ph", "Continuity", p::transport::continuityWireless, {1});
  struct Case {
    AudioObjectID id;
    bool lid;
    capture::MicCandidate expected;
  };
  const Case cases[] = {
      {builtIn, false, {builtIn, false, false, false}},
      {builtIn, true, {builtIn, false, false, true}},
      {virtualMic, true, {virtualMic, true, false, false}},
      {aggregate, false, {aggregate, true, false, false}},
      {phone, false, {phone, false, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(micCandidate(world, c.id, c.lid), c.expected) << c.id;
  world.failProperty(builtIn, p::selector::dataSource);
  EXPECT_FALSE(micCandidate(world, builtIn, true).isSilent) << "unreadable counts as false";
}

TEST_F(DeviceQueries, TheLid) {
  world.setLidClosed(true);
  EXPECT_TRUE(lidClosed(world.lidState()));
  world.setLidClosed(std::nullopt);
  EXPECT_FALSE(lidClosed(world.lidState())) << "no lid sensor";
}

}  // namespace
}  // namespace quorbel
