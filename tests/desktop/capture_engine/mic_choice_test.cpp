#include <gtest/gtest.h>

#include "desktop/capture/mic_choice.h"
#include "tests/desktop/capture_engine/sim_call.h"

namespace quorbel {
namespace {

namespace p = platform;
using test::SimCall;

// A machine with the call's microphone, an idle USB microphone, a virtual
// loopback input and a phone nearby; cases change it and say which
// microphone the capture must take.
class MicChoiceTest : public ::testing::Test {
 protected:
  MicChoiceTest() {
    call.world.removeDevice("headset");
    p::SimDeviceSpec usb;
    usb.uid = "usb";
    usb.name = "USB Mic";
    usb.transport = p::transport::usb;
    usb.inputChannels = {1};
    call.world.addDevice(usb);
    p::SimDeviceSpec loop;
    loop.uid = "loop";
    loop.name = "Loopback";
    loop.transport = p::transport::virtualDevice;
    loop.inputChannels = {2};
    call.world.addDevice(loop);
    p::SimDeviceSpec phone;
    phone.uid = "phone";
    phone.name = "Anna's iPhone";
    phone.inputChannels = {1};
    call.world.addDevice(phone);
  }

  std::string chosen() {
    const auto id = mics.choose(true);
    for (const char* uid : {"mic", "usb", "loop", "phone"}) {
      if (call.world.deviceID(uid) == id && id != 0) return uid;
    }
    return id == 0 ? "none" : "other";
  }

  void callUses(std::vector<std::string> inputs) {
    call.world.updateProcess(SimCall::callPid,
                             [&](p::SimProcessSpec& s) { s.inputDevices = inputs; });
  }

  SimCall call;
  MicChoice mics{call.world, call.world.lidState(), call.log.reports(),
                 [this] { return call.pinned; }};
};

TEST_F(MicChoiceTest, PinnedThenRunningThenDefault) {
  struct Case {
    const char* name;
    std::string pinned;
    std::vector<std::string> callInputs;
    std::string defaultInput;
    bool lidClosed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"pinned and connected", "usb", {"mic"}, "mic", false, "usb"},
      {"pinned but not connected: the running one", "gone", {"mic"}, "mic", false, "mic"},
      {"nothing running: the system default", "", {}, "usb", false, "usb"},
      {"a real running device before a virtual one", "", {"loop", "usb"}, "mic", false, "usb"},
      {"only a virtual one runs", "", {"loop"}, "mic", false, "loop"},
      {"a running phone is never taken", "", {"phone"}, "usb", false, "usb"},
      {"a phone default is passed over", "", {}, "phone", false, "mic"},
      {"closed lid: built-in microphone is silent", "", {}, "mic", true, "usb"},
      {"a virtual default is kept", "", {}, "loop", false, "loop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    call.pinned = c.pinned;
    callUses(c.callInputs);
    call.world.setDefaultInput(c.defaultInput);
    call.world.setLidClosed(c.lidClosed);
    EXPECT_EQ(chosen(), c.expected);
  }
}

TEST_F(MicChoiceTest, FallbackSaysWhenItPassesOverAPhone) {
  callUses({});
  call.world.setDefaultInput("phone");
  EXPECT_EQ(chosen(), "mic");
  const auto said = call.log.crumbs("системный вход это телефон рядом, его не берём");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].extra, (nlohmann::json{{"взяли", "Built-in Microphone"}}));
  EXPECT_EQ(mics.chosenUID(), "mic");
  EXPECT_EQ(said.size(), call.log.crumbs("системный вход это телефон рядом, его не берём").size())
      << "a choice without log says nothing";
}

TEST_F(MicChoiceTest, RunningPickIsLogged) {
  callUses({"loop", "usb"});
  EXPECT_EQ(chosen(), "usb");
  const auto said = call.log.crumbs("микрофон взят по факту работы (через него идёт звук)");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].extra, (nlohmann::json{{"устройство", "USB Mic"},
                                           {"всего_работающих", 2},
                                           {"виртуальный", false},
                                           {"виртуальных_рядом", 1}}));
}

TEST_F(MicChoiceTest, OurOwnAggregateIsNeverAMicrophone) {
  // A running engine's aggregate is an input device that runs; it must not
  // count as the call's microphone, nor as a fallback.
  callUses({});
  call.world.removeDevice("usb");
  call.world.removeDevice("loop");
  call.world.removeDevice("phone");
  call.world.removeDevice("mic");
  auto engine = call.engine();
  engine->start(std::nullopt, call.queued("a.m4a"), true);
  EXPECT_EQ(mics.choose(false), 0u);
  engine->stop();
}

}  // namespace
}  // namespace quorbel
