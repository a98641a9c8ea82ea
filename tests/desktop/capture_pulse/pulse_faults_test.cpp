// The PulseAudio backend across the server's faults, on a real private
// server: what the backend answers while the server is away.
#include "tests/desktop/capture_pulse/real_pulse.h"

namespace quorbel {
namespace {

namespace p = platform;

using PulseFaults = test::RealPulse;

// While the server is away the backend cannot say which processes there
// are: the list is unknown, not empty. Once the server is back and has told
// all it has, the list is read again.
TEST_F(PulseFaults, TheProcessListIsUnknownWhileTheServerIsAway) {
  const p::PropertyAddress processes{p::selector::processes, p::scope::global, p::kElementMain};
  std::uint32_t size = 0;
  EXPECT_EQ(audio->getPropertyDataSize(p::kAudioSystemObject, processes, size), p::status::ok);
  daemon->stop();
  ASSERT_TRUE(waitFor([&] { return !audio->connected(); }));
  EXPECT_EQ(audio->getPropertyDataSize(p::kAudioSystemObject, processes, size),
            p::status::notRunning);
  std::uint32_t ids[4];
  size = sizeof ids;
  EXPECT_EQ(audio->getPropertyData(p::kAudioSystemObject, processes, size, ids),
            p::status::notRunning);

  ASSERT_TRUE(daemon->start()) << daemon->failure();
  EXPECT_TRUE(waitFor([&] {
    return audio->getPropertyDataSize(p::kAudioSystemObject, processes, size) == p::status::ok;
  }, 20)) << "never listed again";
  EXPECT_TRUE(audio->connected());
}

}  // namespace
}  // namespace quorbel
