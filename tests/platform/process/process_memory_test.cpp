#include "platform/process/process_memory.h"

#include <gtest/gtest.h>

namespace quorbel::platform {
namespace {

TEST(ProcessMemoryTest, SnapshotOfARunningProcess) {
  const auto s = ProcessMemory::snapshot();
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->footprint, 0u);
  EXPECT_GE(s->lifetimePeak, static_cast<std::int64_t>(s->footprint));
}

TEST(ProcessMemoryTest, ParsesTheStatusFields) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::uint64_t, std::int64_t>> want;
  } cases[] = {
      {"Name:\tx\nVmHWM:\t  2048 kB\nVmRSS:\t  1024 kB\n", {{1024u * 1024, 2048 * 1024}}},
      {"VmRSS:\t1 kB\n", {{1024u, 1024}}},        // no peak: the peak is now
      {"VmHWM:\t5 kB\nVmRSS:\t9 kB\n", {{9216u, 9216}}},  // a stale peak never reads below now
      {"VmHWM:\t5 kB\n", std::nullopt},
      {"VmRSSx:\t5 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto s = ProcessMemory::parseStatus(c.text);
    ASSERT_EQ(s.has_value(), c.want.has_value());
    if (s) {
      EXPECT_EQ(s->footprint, c.want->first);
      EXPECT_EQ(s->lifetimePeak, c.want->second);
    }
  }
}

TEST(ProcessMemoryTest, ReliefIsTimedAndNeverNegative) {
  const auto r = ProcessMemory::relieve();
  EXPECT_GE(r.ms, 0.0);
  EXPECT_GE(r.freedBytes, 0);
}

}  // namespace
}  // namespace quorbel::platform
