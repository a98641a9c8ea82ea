#include "tests/desktop/capture_engine/sim_call.h"

namespace quorbel::test {

namespace p = platform;

namespace {
const p::Clock& worldClock(bool realTime, const p::ManualClock& manual) {
  if (realTime) return p::SystemClock::shared();
  return manual;
}
}  // namespace

SimCall::SimCall(bool realTime_)
    : realTime(realTime_), world(worldClock(realTime_, clock)) {
  if (realTime) {
    queue = std::make_shared<p::ThreadQueue>("com.quorbel.capture.drain");
  } else {
    queue = std::make_shared<p::ManualQueue>(loop);
  }
  p::SimDeviceSpec speakers;
  speakers.uid = "spk";
  speakers.name = "Built-in Output";
  speakers.outputChannels = {2};
  world.addDevice(speakers);

  p::SimDeviceSpec mic;
  mic.uid = "mic";
  mic.name = "Built-in Microphone";
  mic.inputChannels = {1};
  mic.dataSource = p::dataSource::internalMicrophone;
  mic.input = p::Signal::speech(0.3, 7);
  world.addDevice(mic);

  p::SimDeviceSpec headset;
  headset.uid = "headset";
  headset.name = "USB Headset";
  headset.transport = p::transport::usb;
  headset.outputChannels = {2};
  headset.inputChannels = {1};
  headset.input = p::Signal::speech(0.2, 11);
  world.addDevice(headset);

  world.setDefaultOutput("spk");
  world.setDefaultInput("mic");

  p::SimProcessSpec call;
  call.pid = callPid;
  call.bundleID = "com.example.call";
  call.runningOutput = true;
  call.runningInput = true;
  call.inputDevices = {"mic"};
  call.output = p::Signal::speech(0.5, 3);
  world.addProcess(call);

  store.root = dir / "recordings";
  store.env.clock = &clock;
  store.env.reports = log.reports();
  store.env.notifications = &center;
  observation = center.addObserver(qorQueueChanged, [this](const std::string&) { ++queueChanges; });
  if (realTime) {
    world.startRealtimePump();
  } else {
    pump_ = world.pumpOn(loop, 0.005);
  }
}

SimCall::~SimCall() {
  pump_.cancel();
  world.stopRealtimePump();
}

CaptureEnvironment SimCall::env() {
  CaptureEnvironment e;
  e.hal = &world;
  e.hostClock = &world;
  e.outputKeepAlive = &world.outputKeepAlive();
  e.lidState = &world.lidState();
  e.clock = realTime ? static_cast<const p::Clock*>(&p::SystemClock::shared()) : &clock;
  e.drainQueue = queue;
  e.reports = log.reports();
  e.store = &store;
  e.notifications = &center;
  e.pinnedMicUID = [this] { return pinned; };
  e.phoneMicHolders = [this] { return phoneHolders; };
  return e;
}

AudioProcess SimCall::callProcess() const {
  return {world.processID(callPid), callPid, "com.example.call"};
}

}  // namespace quorbel::test
