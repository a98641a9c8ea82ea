#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/detection/audio_processes.h"
#include "desktop/detection/browser_context_reader.h"
#include "desktop/detection/mic_monitor.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/thread_queue.h"
#include "platform/workspace/sim_running_applications.h"
#include "platform/process/sim_process_info.h"
#include "tests/desktop/detection/ax_trees.h"
#include "tests/desktop/services/telemetry_fixture.h"

namespace quorbel {
namespace {

namespace p = platform;
using namespace std::chrono_literals;

// Waits (really) for another thread to reach a state; never for a time-out
// of the code under test.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class DetectionThreads : public test::TelemetryTest {};

TEST_F(DetectionThreads, EmptyProcessListWarnedOnceByRacingThreads) {
  Telemetry::start();
  p::SimAudioWorld world(clock);
  world.failProperty(p::kAudioSystemObject, p::selector::processes);
  MicMonitor monitor{{}, {&world}};
  std::thread engine([&] {
    for (int i = 0; i < 200; ++i) listAudioProcesses(world);
  });
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(monitor.currentMicHolders(1).candidate);
  engine.join();
  const auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload["tags"]["op"], "detect.empty_process_list");
}

class ReaderThreads : public ::testing::Test {
 protected:
  ReaderThreads() {
    ax.setTrusted(true);
    ax.setApplication(7, test::axApp(test::axNode(
                             "AXWindow", {}, {test::axNode("AXTabGroup", {}, {test::axTab("a", 1.0)})})));
  }
  p::SimAccessibility ax;  // real time: calls cost nothing, a hold really blocks
  p::SimProcessInfo processes;
  p::SimRunningApplications apps;
  DesktopFacts facts{nullptr, &processes, &apps, &ax};
};

TEST_F(ReaderThreads, StartIsRefusedWhileAReadHangsAndNothingWaits) {
  BrowserContextReader reader(facts);
  ax.holdCalls();
  const auto first = reader.start(7, false);
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return ax.heldCalls() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(reader.start(7, false));
  EXPECT_FALSE(reader.takeReady());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms) << "the poll never waits on a read";
  ax.releaseCalls();
  std::optional<BrowserReadResult> result;
  ASSERT_TRUE(eventually([&] { return (result = reader.takeReady()).has_value(); }));
  EXPECT_EQ(result->read.tabs, std::vector<std::string>{"a"});
  EXPECT_EQ(result->id, *first) << "a result names the read it answers";
  const auto second = reader.start(7, false);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

TEST_F(ReaderThreads, AReadOutlivesItsReader) {
  auto queue = std::make_shared<p::ThreadQueue>(BrowserContextReader::kQueueName);
  auto reader = std::make_unique<BrowserContextReader>(facts, queue);
  ax.holdCalls();
  ASSERT_TRUE(reader->start(7, false));
  ASSERT_TRUE(eventually([&] { return ax.heldCalls() == 1; }));
  reader.reset();  // the tracker goes away mid-read
  ax.releaseCalls();
  queue->sync([] {});  // the read finished and stored into its own box
  SUCCEED();
}

}  // namespace
}  // namespace quorbel
