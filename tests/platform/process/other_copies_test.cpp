// Other copies of an application, told from /proc: real processes of a
// program copied into a temporary folder stand for the application's copies.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/other_copies.h"
#include "platform/process/proc_process_info.h"
#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A running program of ours; killed, and reaped unless told otherwise, when
// this goes away.
class CopyProcess {
 public:
  explicit CopyProcess(const fs::path& program) {
    std::string arg0 = program.string();
    std::string arg1 = "30";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~CopyProcess() {
    kill();
    reap();
  }
  CopyProcess(const CopyProcess&) = delete;
  CopyProcess& operator=(const CopyProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Ends it; it stays a zombie until reaped.
  void kill() {
    if (pid_ <= 0 || killed_) return;
    ::kill(pid_, SIGKILL);
    killed_ = true;
    // Until the kernel has made it a zombie.
    for (int i = 0; i < 400 && !ProcProcessInfo().ended(pid_); ++i) std::this_thread::sleep_for(5ms);
  }
  void reap() {
    if (pid_ <= 0) return;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool killed_ = false;
};

bool contains(const std::vector<std::int32_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(OtherCopies, LiveProcessesOfTheSameExecutableOfThisUserOnly) {
  test::TempDir dir;
  const fs::path app = dir / "app";
  const fs::path other = dir / "other";
  fs::copy_file("/bin/sleep", app);
  fs::copy_file("/bin/sleep", other);

  CopyProcess first(app);
  CopyProcess second(app);
  CopyProcess stranger(other);
  ASSERT_GT(first.pid(), 0);
  ASSERT_GT(second.pid(), 0);
  ASSERT_GT(stranger.pid(), 0);

  const auto seen = otherCopies(first.pid());
  EXPECT_TRUE(contains(seen, second.pid())) << "the other copy";
  EXPECT_FALSE(contains(seen, first.pid())) << "never itself";
  EXPECT_FALSE(contains(seen, stranger.pid())) << "another program, the same bytes";
  EXPECT_FALSE(contains(seen, ::getpid()));
  EXPECT_TRUE(otherCopies(first.pid(), "/proc", ::getuid() + 1).empty()) << "another user's";
  EXPECT_FALSE(contains(otherCopies(::getpid()), first.pid())) << "not this test's executable";

  // The file replaced at its path, as an update does, while the first runs:
  // a copy started from the new file is still a copy of the application.
  fs::remove(app);
  fs::copy_file("/bin/sleep", app);
  CopyProcess updated(app);
  ASSERT_GT(updated.pid(), 0);
  EXPECT_TRUE(contains(otherCopies(first.pid()), updated.pid()));
  EXPECT_TRUE(contains(otherCopies(updated.pid()), first.pid()));

  second.kill();
  updated.kill();
  EXPECT_FALSE(contains(otherCopies(first.pid()), second.pid())) << "ended, not yet reaped";
  second.reap();
  updated.reap();
  EXPECT_TRUE(otherCopies(first.pid()).empty()) << "alone again";
  EXPECT_TRUE(otherCopies(-1).empty()) << "no process to compare with";
}

// Copies of the application from two installs are copies of one
// application; a program of another name is not.
TEST(OtherCopies, CopiesOfTheApplicationFromEveryInstall) {
  test::TempDir dir;
  const fs::path packaged = dir / "usr" / "bin" / "app";
  const fs::path local = dir / "local" / "bin" / "app";
  const fs::path other = dir / "usr" / "bin" / "other";
  for (const fs::path& file : {packaged, local, other}) {
    fs::create_directories(file.parent_path());
    fs::copy_file("/bin/sleep", file);
  }
  CopyProcess first(packaged);
  CopyProcess installed(local);
  CopyProcess stranger(other);
  ASSERT_GT(first.pid(), 0);
  ASSERT_GT(installed.pid(), 0);
  ASSERT_GT(stranger.pid(), 0);

  EXPECT_TRUE(contains(copiesOfTheApplication(first.pid()), installed.pid()));
  EXPECT_TRUE(contains(copiesOfTheApplication(installed.pid()), first.pid()));
  EXPECT_FALSE(contains(copiesOfTheApplication(first.pid()), stranger.pid())) << "another program";
  EXPECT_FALSE(contains(copiesOfTheApplication(first.pid()), first.pid())) << "never itself";
  EXPECT_FALSE(contains(otherCopies(first.pid()), installed.pid())) << "not the same executable";
  EXPECT_TRUE(copiesOfTheApplication(first.pid(), "/proc", ::getuid() + 1).empty()) << "another user's";
}

}  // namespace
}  // namespace quorbel::platform
