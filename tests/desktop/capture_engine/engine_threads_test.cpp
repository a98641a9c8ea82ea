// The engine on real threads: the audio pump, its drain queue and the test
// thread standing in for the main thread. Built with ThreadSanitizer by the
// tsan preset.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "tests/desktop/capture/decoded_audio.h"
#include "tests/desktop/capture_engine/sim_call.h"

namespace quorbel {
namespace {

namespace p = platform;
using namespace std::chrono_literals;
using test::SimCall;

// The simulated server, with a gate on reads of the default output device:
// once armed, the next such read blocks until someone stops a device. A
// device-watch tick caught there is exactly one that is about to decide on
// a rebuild while the main thread suspends.
class GatedHal final : public p::AudioHal {
 public:
  explicit GatedHal(p::SimAudioWorld& world) : world_(world) {}

  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  bool waitUntilCaught(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return caught_; });
  }

  bool hasProperty(p::AudioObjectID o, const p::PropertyAddress& a) const override {
    return world_.hasProperty(o, a);
  }
  p::OSStatus getPropertyDataSize(p::AudioObjectID o, const p::PropertyAddress& a,
                                  std::uint32_t& size) const override {
    return world_.getPropertyDataSize(o, a, size);
  }
  p::OSStatus getPropertyData(p::AudioObjectID o, const p::PropertyAddress& a,
                              std::uint32_t& size, void* data) const override {
    if (o == p::kAudioSystemObject && a.selector == p::selector::defaultOutputDevice) {
      std::unique_lock lock(mutex_);
      if (armed_ && !caught_) {
        caught_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
      }
    }
    return world_.getPropertyData(o, a, size, data);
  }
  p::OSStatus getPropertyString(p::AudioObjectID o, const p::PropertyAddress& a,
                                std::optional<std::string>& value) const override {
    return world_.getPropertyString(o, a, value);
  }
  p::OSStatus setPropertyData(p::AudioObjectID o, const p::PropertyAddress& a,
                              std::uint32_t size, const void* data) override {
    return world_.setPropertyData(o, a, size, data);
  }
  p::OSStatus createProcessTap(const p::TapDescription& d, p::AudioObjectID& tap) override {
    return world_.createProcessTap(d, tap);
  }
  p::OSStatus destroyProcessTap(p::AudioObjectID tap) override {
    return world_.destroyProcessTap(tap);
  }
  p::OSStatus createAggregateDevice(const p::AggregateDeviceDescription& d,
                                    p::AudioObjectID& device) override {
    return world_.createAggregateDevice(d, device);
  }
  p::OSStatus destroyAggregateDevice(p::AudioObjectID device) override {
    return world_.destroyAggregateDevice(device);
  }
  p::OSStatus createIOProcID(p::AudioObjectID device, p::AudioDeviceIOBlock block,
                             p::AudioDeviceIOProcID& proc) override {
    return world_.createIOProcID(device, std::move(block), proc);
  }
  p::OSStatus destroyIOProcID(p::AudioObjectID device, p::AudioDeviceIOProcID proc) override {
    return world_.destroyIOProcID(device, proc);
  }
  p::OSStatus deviceStart(p::AudioObjectID device, p::AudioDeviceIOProcID proc) override {
    return world_.deviceStart(device, proc);
  }
  p::OSStatus deviceStop(p::AudioObjectID device, p::AudioDeviceIOProcID proc) override {
    const auto status = world_.deviceStop(device, proc);
    std::lock_guard lock(mutex_);
    if (caught_) {
      open_ = true;
      changed_.notify_all();
    }
    return status;
  }

 private:
  p::SimAudioWorld& world_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool armed_ = false;
  mutable bool caught_ = false;
  bool open_ = false;
};

// Waits (in real time: the audio runs in real time here) until frames flow.
bool framesFlow(CaptureEngine& engine, std::chrono::milliseconds limit = 5s) {
  const auto start = engine.ringState().hardwareFrames;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (engine.ringState().hardwareFrames > start + 4800) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

template <class F>
void withinOrAbort(F&& f, std::chrono::seconds limit, const char* what) {
  auto done = std::async(std::launch::async, std::forward<F>(f));
  if (done.wait_for(limit) != std::future_status::ready) {
    // A deadlock: nothing can unwind it, so end the run loudly.
    ADD_FAILURE() << what << " did not return";
    std::fprintf(stderr, "deadlock: %s\n", what);
    std::_Exit(3);
  }
  done.get();
}

TEST(CaptureEngineThreads, SuspendDuringARebuildDecisionDoesNotDeadlock) {
  SimCall call(true);
  GatedHal hal(call.world);
  CaptureEnvironment env = call.env();
  env.hal = &hal;
  CaptureEngine engine(env);
  engine.start(call.callProcess(), call.queued("gate.m4a"), true);
  ASSERT_TRUE(framesFlow(engine));

  hal.arm();
  call.world.setDefaultOutput("headset");
  // The next device-watch tick (within a second) stops at the gate.
  ASSERT_TRUE(hal.waitUntilCaught(5s));
  withinOrAbort([&] { engine.suspendDevice(); }, 10s, "suspendDevice");
  EXPECT_TRUE(engine.deviceReleased());
  EXPECT_EQ(engine.rebuilds(), 0) << "the tick that met the suspend skipped its rebuild";
  EXPECT_EQ(call.world.liveAggregates(), 0u);

  engine.resumeDevice();
  EXPECT_EQ(engine.rebuilds(), 1);
  EXPECT_EQ(call.world.aggregates().back().description.mainSubDevice, "headset");
  ASSERT_TRUE(framesFlow(engine));
  std::optional<CaptureResult> result;
  withinOrAbort([&] { result = engine.stop(); }, 10s, "stop");
  ASSERT_TRUE(result);
  EXPECT_GT(test::decodeAudioFile(result->outputURL).left.size(), 4800u);
  EXPECT_EQ(call.world.liveAggregates(), 0u);
  EXPECT_EQ(call.world.liveIOProcs(), 0u);
}

TEST(CaptureEngineThreads, AfterStopReturnsNothingOfTheEngineRuns) {
  SimCall call(true);
  GatedHal hal(call.world);
  CaptureEnvironment env = call.env();
  env.hal = &hal;
  CaptureEngine engine(env);
  engine.start(call.callProcess(), call.queued("anchor.m4a"), true);
  ASSERT_TRUE(framesFlow(engine));
  ASSERT_EQ(call.world.outputKeepAlive().runningEngines(), 1u);

  // A device-watch tick is caught before it raises the silence anchor; the
  // stop's own device stop lets it go on.
  hal.arm();
  ASSERT_TRUE(hal.waitUntilCaught(5s));
  std::optional<CaptureResult> result;
  withinOrAbort([&] { result = engine.stop(); }, 10s, "stop");
  ASSERT_TRUE(result);
  EXPECT_EQ(call.world.outputKeepAlive().runningEngines(), 0u)
      << "the silent output stays down once stop returns";
  const auto delivered = call.world.cyclesDelivered();
  call.world.stopRealtimePump();
  call.world.pump();
  EXPECT_EQ(call.world.cyclesDelivered(), delivered);
  EXPECT_EQ(call.world.liveIOProcs(), 0u);
}

TEST(CaptureEngineThreads, DeviceChangesSuspendsAndStopInterleave) {
  SimCall call(true);
  auto engine = call.engine();
  engine->start(std::nullopt, call.queued("churn.m4a"), true);
  ASSERT_TRUE(framesFlow(*engine));
  // Output changes keep the watch rebuilding while the main thread releases
  // and raises the device and flips the shell's flags.
  const char* outputs[] = {"headset", "spk"};
  const auto watchRebuilds = [&] {
    return call.log.crumbs("захват пересобран на новом устройстве").size();
  };
  for (int i = 0; i < 6; ++i) {
    call.world.setDefaultOutput(outputs[i % 2]);
    engine->setMuted(i % 2 == 0);
    if (i == 2) {
      // Once, the watch's own rebuild comes between a resume and a suspend.
      const auto before = watchRebuilds();
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (watchRebuilds() == before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_GT(watchRebuilds(), before) << "the watch did not follow the output";
    }
    withinOrAbort([&] { engine->suspendDevice(); }, 10s, "suspendDevice");
    withinOrAbort([&] { engine->resumeDevice(); }, 10s, "resumeDevice");
    ASSERT_TRUE(framesFlow(*engine, 3s));
  }
  std::optional<CaptureResult> result;
  withinOrAbort([&] { result = engine->stop(); }, 10s, "stop");
  ASSERT_TRUE(result);
  // Six resumes plus every rebuild the watch made in between.
  EXPECT_GE(watchRebuilds(), 1u);
  EXPECT_EQ(result->rebuilds, 6 + static_cast<int>(watchRebuilds()));
  EXPECT_FALSE(result->writeFailed);
  EXPECT_EQ(call.world.liveAggregates(), 0u);
  EXPECT_EQ(call.world.liveTaps(), 0u);
  EXPECT_GT(test::decodeAudioFile(result->outputURL).left.size(), 6u * 4800u);
}

}  // namespace
}  // namespace quorbel
