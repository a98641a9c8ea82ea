// A microphone whose source stays listed while the server ends every
// stream of ours on it at once (as a server does that cannot give it): the
// PulseAudio backend makes the stream again ever more seldom, says so once,
// and hears the microphone again once the server lets it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/pulse/pulse_audio.h"
#include "tests/desktop/capture_pulse/mic_aggregate.h"
#include "tests/desktop/capture_pulse/stream_killer.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace quorbel {
namespace {

namespace p = platform;

TEST(StreamRemake, AMicrophoneStreamTheServerKeepsEndingIsMadeAgainEverMoreSeldomAndSaidOnce) {
  test::TempDir dir;
  test::PulseDaemon daemon(dir / "server");
  if (!daemon.ready()) GTEST_SKIP() << "no PulseAudio server could start here: " << daemon.failure();
  std::mutex logMutex;
  std::vector<std::string> log;
  const auto hal = p::PulseAudio::connect(5.0, [&](const std::string& line) {
    std::lock_guard lock(logMutex);
    log.push_back(line);
  });
  ASSERT_TRUE(hal);
  test::StreamKiller killer;
  ASSERT_TRUE(killer.ready());
  const std::uint32_t source = killer.sourceNamed("test-microphone");
  ASSERT_NE(source, PA_INVALID_INDEX);

  std::atomic<float> peak{0.0f};
  const p::AudioObjectID aggregate = test::microphoneAggregate(*hal, "com.quorbel.test.remake");
  ASSERT_NE(aggregate, 0u);
  p::AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(hal->createIOProcID(aggregate,
                                [&](const p::AudioTimeStamp&, const p::AudioBufferList& list,
                                    const p::AudioTimeStamp&) {
                                  const auto& m = list.buffers[0];
                                  const auto* f = static_cast<const float*>(m.data);
                                  float most = peak.load();
                                  for (std::size_t i = 0; i < m.dataByteSize / sizeof(float); ++i) {
                                    most = std::max(most, std::abs(f[i]));
                                  }
                                  peak.store(most);
                                },
                                proc),
            p::status::ok);
  ASSERT_EQ(hal->deviceStart(aggregate, proc), p::status::ok);

  // For four seconds every stream of ours on the microphone is ended as
  // soon as it is seen.
  int ended = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < until) {
    ended += killer.endStreamsOn(source);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  peak.store(0.0f);
  // The longest pause by then is 3.2 s.
  const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (peak.load() < 0.3f && std::chrono::steady_clock::now() < back) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const float heard = peak.load();
  hal->deviceStop(aggregate, proc);
  hal->destroyIOProcID(aggregate, proc);
  hal->destroyAggregateDevice(aggregate);

  std::printf("streams ended in 4 s: %d\n", ended);
  // 0.1 + 0.2 + 0.4 + 0.8 + 1.6 s of pauses, and a make or two at once.
  EXPECT_LE(ended, 8) << "made again on every cycle";
  EXPECT_GE(ended, 4);
  EXPECT_GT(heard, 0.3f) << "the microphone was not heard again";
  std::lock_guard lock(logMutex);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log.front().find("test-microphone"), std::string::npos) << log.front();
}

}  // namespace
}  // namespace quorbel
