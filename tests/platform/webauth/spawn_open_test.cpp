#include "platform/webauth/spawn_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

// A stand-in opener that writes its arguments, one per line, next to itself.
std::filesystem::path makeRecorder(const test::TempDir& dir) {
  const auto script = dir / "opener";
  test::writeFile(script,
                  "#!/bin/sh\n"
                  "out=\"$(dirname \"$0\")/args\"\n"
                  ": > \"$out\"\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; done\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

int waitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(SpawnOpener, HandsTheAddressOverAsOneArgumentNoShellReadsIt) {
  test::TempDir dir;
  const auto opener = makeRecorder(dir);
  const std::string address =
      "https://auth.test/start?a=1&b=$(touch pwned)`touch pwned2`;touch pwned3 'q' \"d\"";
  const auto pid = spawnOpener(opener.string(), address);
  ASSERT_TRUE(pid);
  EXPECT_EQ(waitFor(*pid), 0);
  EXPECT_EQ(test::readFile(dir / "args"), address + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned3"));
}

TEST(SpawnOpener, AMissingProgramIsReported) {
  EXPECT_FALSE(spawnOpener("/nonexistent/quorbel-opener", "https://x.test/"));
}

}  // namespace
}  // namespace quorbel::platform
