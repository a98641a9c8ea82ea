// The shared clocks are read by threads that outlive main: a watch thread of
// an installed service still ticks while the process runs its exit handlers.
// A reader that comes after the clocks' own exit-time clean-up must still
// find them whole.
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/audio/host_clock.h"
#include "platform/runloop/clock.h"

namespace quorbel::platform {
namespace {

void readTheClocksLate() {
  const Clock& clock = SystemClock::shared();
  const HostClock& host = SystemHostClock::shared();
  // Handlers registered before the clocks existed run after anything the
  // clocks registered themselves.
  if (clock.uptime() <= 0 || host.hostTime() == 0) std::_Exit(3);
}

TEST(ClockLifetimeTest, TheSharedClocksAreReadableAfterExitBegins) {
  EXPECT_EXIT(
      {
        std::atexit(readTheClocksLate);
        (void)SystemClock::shared().uptime();
        (void)SystemHostClock::shared().hostTime();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorbel::platform
