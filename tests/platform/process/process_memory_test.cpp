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
      {"VmRSS:\t2222222222222222222 kB\n", std::nullopt},  // past 64 bits in bytes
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
  struct Case {
    const char* what;
    std::optional<std::uint64_t> before, after;
    std::int64_t freed;
  };
  const Case cases[] = {
      {"memory returned", 50'000'000, 30'000'000, 20'000'000},
      {"nothing returned", 30'000'000, 30'000'000, 0},
      {"grew meanwhile", 30'000'000, 31'000'000, 0},
      {"unreadable before", std::nullopt, 30'000'000, 0},
      {"unreadable after", 30'000'000, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    double clock = 5000.0;
    int reads = 0;
    bool trimmed = false;
    const auto r = ProcessMemory::relieve(
        {[&]() -> std::optional<ProcessMemory::Snapshot> {
           clock += 100.0;  // reading /proc is not the allocator's time
           const auto value = reads++ == 0 ? c.before : c.after;
           if (!value) return std::nullopt;
           return ProcessMemory::Snapshot{*value, static_cast<std::int64_t>(*value)};
         },
         [&] {
           trimmed = true;
           clock += 12.5;  // the allocator's own time
         },
         [&] {
           clock += 0.25;  // a read of the clock costs a little too
           return clock;
         }});
    EXPECT_TRUE(trimmed);
    EXPECT_EQ(r.freedBytes, c.freed);
    EXPECT_DOUBLE_EQ(r.ms, 12.75) << "the trim alone, the snapshots not counted";
  }
  // The real probes: a positive duration, nothing negative.
  const auto real = ProcessMemory::relieve();
  EXPECT_GT(real.ms, 0.0);
  EXPECT_GE(real.freedBytes, 0);
}

}  // namespace
}  // namespace quorbel::platform
