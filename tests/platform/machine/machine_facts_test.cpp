#include "platform/machine/machine_facts.h"

#include <gtest/gtest.h>

namespace quorbel::platform {
namespace {

TEST(MachineFactsTest, VersionsBecomeThreeNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"12", "12.0.0"},        {"22.04", "22.4.0"}, {"6.1.0-18-amd64", "6.1.0"},
      {"39.1.2.7", "39.1.2"},  {"rolling", ""},     {"", ""},
      {"3.", "3.0.0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MachineFacts::normaliseVersion(in), out) << in;
}

TEST(MachineFactsTest, ReadsVersionIdFromOsRelease) {
  EXPECT_EQ(MachineFacts::osReleaseVersion("NAME=\"Debian\"\nVERSION_ID=\"12\"\nID=debian\n"), "12");
  EXPECT_EQ(MachineFacts::osReleaseVersion("VERSION_ID=22.04\n"), "22.04");
  EXPECT_EQ(MachineFacts::osReleaseVersion("ID=arch\n"), "");
}

TEST(MachineFactsTest, LiveFactsAreSane) {
  EXPECT_EQ(MachineFacts::normaliseVersion(MachineFacts::osVersion()), MachineFacts::osVersion());
  EXPECT_FALSE(MachineFacts::osVersion().empty());
  EXPECT_GE(MachineFacts::processorCount(), 1);
  EXPECT_GT(MachineFacts::physicalMemoryBytes(), 0u);
  EXPECT_GT(MachineFacts::uptimeSeconds(), 0.0);
  std::int64_t freeBytes = 0, total = 0;
  ASSERT_TRUE(MachineFacts::volumeSpace("/", freeBytes, total));
  EXPECT_GT(total, 0);
  EXPECT_LE(freeBytes, total);
  EXPECT_FALSE(MachineFacts::volumeSpace("/no/such/folder", freeBytes, total));
}

}  // namespace
}  // namespace quorbel::platform
