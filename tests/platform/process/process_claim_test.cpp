// A peer's own word about which process it is, checked against /proc: the
// real one for live processes of ours, a fake one for another user's.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/process_claim.h"
#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

namespace fs = std::filesystem;

std::string ownBinary() { return fs::read_symlink("/proc/self/exe").filename().string(); }

// `sleep` as a child of ours, ended and reaped when this goes away.
class SleepingChild {
 public:
  SleepingChild() {
    char arg0[] = "sleep";
    char arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~SleepingChild() { end(); }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(SelfReportedProcess, HoldsOnlyForALiveProcessOfOursUnderItsOwnName) {
  const pid_t self = ::getpid();
  EXPECT_TRUE(selfReportedProcessHolds(self, ownBinary()));
  EXPECT_FALSE(selfReportedProcessHolds(self, "chromium")) << "another program's name";
  EXPECT_FALSE(selfReportedProcessHolds(self, ownBinary().substr(0, 3))) << "a prefix of it";
  EXPECT_FALSE(selfReportedProcessHolds(self, "")) << "no name";
  EXPECT_FALSE(selfReportedProcessHolds(0, ownBinary()));
  EXPECT_FALSE(selfReportedProcessHolds(-1, ownBinary()));

  SleepingChild child;
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(selfReportedProcessHolds(child.pid(), "sleep"));
  EXPECT_FALSE(selfReportedProcessHolds(child.pid(), ownBinary()));
  child.end();
  EXPECT_FALSE(selfReportedProcessHolds(child.pid(), "sleep")) << "a process that ended";
}

TEST(SelfReportedProcess, AnotherUsersProcessOrAnUnreadableOneDoesNotHold) {
  test::TempDir dir;
  const uid_t me = ::getuid();
  auto process = [&](int pid, const std::string& status, const std::string& exe) {
    const fs::path p = dir.path() / std::to_string(pid);
    fs::create_directories(p);
    if (!status.empty()) test::writeFile(p / "status", status);
    if (!exe.empty()) fs::create_symlink(exe, p / "exe");
  };
  const std::string mine = "Name:\tchromium\nUid:\t" + std::to_string(me) + "\t0\t0\t0\n";
  process(100, mine, "/usr/lib/chromium/chromium");
  process(101, "Name:\tchromium\nUid:\t" + std::to_string(me + 1) + "\t" + std::to_string(me) +
                   "\t0\t0\n", "/usr/lib/chromium/chromium");
  process(102, mine, "/usr/lib/chromium/chromium (deleted)");  // updated while it runs
  process(103, mine, "");                                        // no executable to read
  process(104, "Name:\tchromium\nUid:\tnobody\n", "/usr/lib/chromium/chromium");
  process(105, "", "/usr/lib/chromium/chromium");

  struct Case {
    int pid;
    bool holds;
    const char* what;
  };
  const Case cases[] = {
      {100, true, "ours, under its name"},
      {101, false, "another user's (only its effective uid is ours)"},
      {102, true, "its executable replaced by an update"},
      {103, false, "no executable"},
      {104, false, "a status that names no uid"},
      {105, false, "no status"},
      {106, false, "no such process"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selfReportedProcessHolds(c.pid, "chromium", dir.path(), me), c.holds) << c.what;
  }
}

}  // namespace
}  // namespace quorbel::platform
