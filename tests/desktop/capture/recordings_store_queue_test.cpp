#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/desktop/capture/store_fixture.h"
#include "tests/support/scoped_env.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t GiB = std::int64_t{1} << 30;

class StoreQueue : public ::testing::Test, public test::StoreFixture {
 protected:
  std::vector<std::string> names(const std::vector<fs::path>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

TEST_F(StoreQueue, FoldersArePrivateAndRightsAreNarrowed) {
  EXPECT_EQ(modeOf(store.directory()) & 0777, 0700u);
  const fs::path part = store.partialURL(queue / "rec-A.m4a");
  EXPECT_EQ(part, queue / "partial" / "rec-A.m4a");
  EXPECT_EQ(modeOf(queue / "partial") & 0777, 0700u);
  ::chmod((queue / "partial").c_str(), 0755);
  store.partialURL(queue / "rec-A.m4a");
  EXPECT_EQ(modeOf(queue / "partial") & 0777, 0700u);
}

TEST_F(StoreQueue, AFolderMovedElsewhereAndLinkedBackKeepsItsRecordings) {
  // The user moved the data folder, or only the queue, to another disk and
  // linked it back.
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string savedText = saved != nullptr ? saved : "";
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  struct Case {
    const char* what;
    bool dataFolder;
  };
  for (const Case c : {Case{"data folder linked", true}, Case{"queue folder linked", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "data");
    fs::remove_all(dir / "other-disk");
    fs::remove_all(queue);
    const fs::path moved = dir / "other-disk" / "moved";
    const fs::path movedQueue = c.dataFolder ? moved / "recordings" : moved;
    fs::create_directories(movedQueue);
    ::chmod(moved.c_str(), 0755);
    makeFile(movedQueue / "rec-A.m4a", 100);
    writeJournal(movedQueue / "rec-A.m4a", {{"size", 50}});
    RecordingsStore linked = store;
    if (c.dataFolder) {
      fs::create_directories(dir / "data");
      fs::create_directory_symlink(moved, dir / "data" / "quorbel");
      linked.root.reset();
    } else {
      fs::create_directory_symlink(moved, queue);
    }
    const fs::path link = c.dataFolder ? dir / "data" / "quorbel" : queue;

    EXPECT_EQ(names(linked.list()), std::vector<std::string>{"rec-A.m4a"});
    EXPECT_EQ(names(linked.pendingSplit().waiting), std::vector<std::string>{"rec-A.m4a"});
    EXPECT_TRUE(linked.canRecord().ok);
    linked.partialURL(linked.directory() / "rec-B.m4a");
    EXPECT_TRUE(fs::is_directory(movedQueue / "partial"));
    EXPECT_TRUE(fs::is_symlink(link)) << "the user's link stays";
    EXPECT_EQ(modeOf(moved) & 0777, 0700u) << "the folder behind the link is narrowed";
    EXPECT_TRUE(fs::exists(movedQueue / "rec-A.m4a"));
    EXPECT_TRUE(fs::exists(movedQueue / "rec-A.m4a.meta"));
  }
  EXPECT_TRUE(log.withOp("store.folder_refused").empty());
  if (saved != nullptr) {
    ::setenv("XDG_DATA_HOME", savedText.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST_F(StoreQueue, ALinkToAnythingButAFolderOfOursIsRefusedAndNothingRemoved) {
  const std::string refusedText =
      "The recordings folder is a link that does not lead to a folder of yours: fix the link to "
      "keep recording.";
  // Another user's folder: as root we can make one; otherwise the system's root folder.
  fs::path foreign = "/";
  if (::geteuid() == 0) {
    foreign = dir / "foreign";
    fs::create_directory(foreign);
    test::writeFile(foreign / "theirs.m4a", "x");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  const fs::path aFile = dir / "a-file";
  test::writeFile(aFile, "data");
  struct Case {
    const char* what;
    fs::path linkTo;
    fs::path linkAt;  // relative to the queue's parent
  };
  const std::vector<Case> cases = {
      {"queue linked to another user's folder", foreign, "recordings"},
      {"queue linked to a file", aFile, "recordings"},
      {"queue linked to nothing", dir / "gone", "recordings"},
      {"partial linked to another user's folder", foreign, "recordings/partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(queue);
    if (c.linkAt != "recordings") fs::create_directories(queue);
    fs::create_directory_symlink(c.linkTo, dir / c.linkAt);
    const auto gate = store.canRecord();
    EXPECT_FALSE(gate.ok);
    EXPECT_EQ(gate.reason, refusedText);
    EXPECT_TRUE(store.list().empty());
    store.partialURL(queue / "rec-A.m4a");
    store.uploadedDirectory();
    EXPECT_TRUE(fs::is_symlink(dir / c.linkAt)) << "the link stays";
    EXPECT_FALSE(fs::exists(dir / "gone"));
  }
  EXPECT_EQ(test::readFile(aFile), "data");
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::exists(foreign / "theirs.m4a"));
    struct stat st {};
    ::stat(foreign.c_str(), &st);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "nothing of theirs is changed";
  }
  // Reported once per folder, however often the gate is asked.
  store.canRecord();
  const auto reports = log.withOp("store.folder_refused");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].extra, (nlohmann::json{{"папка", "recordings"}}));
  EXPECT_EQ(reports[1].extra, (nlohmann::json{{"папка", "partial"}}));
}

TEST_F(StoreQueue, TheSupportRootFollowsXdgDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string savedText = saved != nullptr ? saved : "";
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  EXPECT_EQ(RecordingsStore::supportRoot(), dir / "data" / "quorbel");
  EXPECT_TRUE(fs::is_directory(dir / "data" / "quorbel"));
  ::setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
  ::setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(RecordingsStore::supportRoot(), dir / ".local" / "share" / "quorbel");
  RecordingsStore plain;
  EXPECT_EQ(plain.directory(), dir / ".local" / "share" / "quorbel" / "recordings");
  if (saved != nullptr) {
    ::setenv("XDG_DATA_HOME", savedText.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

// A process as a /proc of ours shows it: its executable, its owner (us),
// its environment ("NAME=value" each followed by a NUL; none: unreadable),
// and a stat file that is a pipe, answering each look with the next of
// `states` (the last from then on), so that it can end between two looks,
// and with the task's `flags`.
class ProcEntry {
 public:
  ProcEntry(const fs::path& proc, std::int32_t pid, const fs::path& executable,
            const std::optional<std::string>& environment = std::nullopt, std::string states = "S",
            std::uint64_t flags = 0x400000)
      : stat_(proc / std::to_string(pid) / "stat") {
    const fs::path folder = stat_.parent_path();
    fs::create_directories(folder);
    fs::create_symlink(executable, folder / "exe");
    const std::string uid = std::to_string(::getuid());
    test::writeFile(folder / "status", "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n");
    if (environment) test::writeFile(folder / "environ", *environment);
    freshPipe();
    server_ = std::thread([this, pid, states, flags] {
      // A reader that left early fails the write, not the test program.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      for (std::size_t look = 0;; ++look) {
        const int fd = ::open(stat_.c_str(), O_WRONLY);  // waits for a reader
        if (fd < 0) return;
        // The next look opens a pipe of its own, not this one that its
        // reader may still hold.
        freshPipe();
        if (!done_) {
          const std::string line = std::to_string(pid) + " (quorbel) " +
                                   states[std::min(look, states.size() - 1)] + " 1 " + std::to_string(pid) +
                                   " " + std::to_string(pid) + " 0 -1 " + std::to_string(flags) + "\n";
          [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
        }
        ::close(fd);
        if (done_) return;
      }
    });
  }
  ~ProcEntry() {
    done_ = true;
    // A reader of our own lets the server's waiting open through.
    const int fd = ::open(stat_.c_str(), O_RDONLY | O_NONBLOCK);
    server_.join();
    if (fd >= 0) ::close(fd);
  }
  ProcEntry(const ProcEntry&) = delete;
  ProcEntry& operator=(const ProcEntry&) = delete;

 private:
  void freshPipe() const {
    const fs::path next = stat_.string() + ".next";
    if (::mkfifo(next.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fs::rename(next, stat_);
  }

  fs::path stat_;
  std::atomic<bool> done_{false};
  std::thread server_;
};

// Another copy works on this folder when its environment says so, from
// whichever install it runs; one whose environment cannot be read might,
// unless it ended meanwhile (a copy quitting beside this one): then it is
// gone and shares nothing. Another program shares nothing.
TEST_F(StoreQueue, OtherCopiesShareTheFolderByTheirEnvironmentWhileTheyRun) {
  const test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  const fs::path executable = dir / "bin" / "quorbel";
  const fs::path otherInstall = dir / "local" / "bin" / "quorbel";
  const fs::path otherProgram = dir / "bin" / "sleep";
  for (const fs::path& file : {executable, otherInstall, otherProgram}) {
    fs::create_directories(file.parent_path());
    test::writeFile(file, "");
  }
  struct Case {
    const char* what;
    fs::path runs;
    std::optional<std::string> environment;
    std::string states;
    bool sharing;
    std::uint64_t flags = 0x400000;
  };
  const std::string home = "HOME=" + dir.path().string() + std::string(1, '\0');
  const std::string here = home + "XDG_DATA_HOME=" + (dir / "data").string() + std::string(1, '\0');
  const Case cases[] = {
      {"on this folder", executable, here, "S", true},
      {"on this folder, from another install", otherInstall, here, "S", true},
      {"another program's environment on this folder", otherProgram, here, "S", false},
      {"on another folder", executable,
       home + "XDG_DATA_HOME=" + (dir / "other").string() + std::string(1, '\0'), "S", false},
      {"on another folder, from another install", otherInstall,
       home + "XDG_DATA_HOME=" + (dir / "other").string() + std::string(1, '\0'), "S", false},
      {"its environment unreadable", executable, std::nullopt, "S", true},
      {"ended while its environment was read", executable, std::nullopt, "SZ", false},
      // It has let go of its memory and still says it runs.
      {"on its way out, its environment gone", executable, std::nullopt, "R", false, 0x400004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path proc = dir / "proc";
    {
      const ProcEntry self(proc, 100, executable);
      const ProcEntry other(proc, 200, c.runs, c.environment, c.states, c.flags);
      const auto sharing = RecordingsStore::copiesSharingTheFolder(100, proc);
      EXPECT_EQ(sharing, c.sharing ? std::vector<std::int32_t>{200} : std::vector<std::int32_t>{});
    }
    fs::remove_all(proc);
  }
}

TEST_F(StoreQueue, OnlyFilesEndingExactlyInM4aAreQueued) {
  queued("rec-1.m4a");
  queued(".hidden.m4a");
  queued("upper.M4A");
  queued("rec-2.m4a.part");
  queued("rec-3.brokenrec");
  queued("rec-4.m4a.meta");
  fs::create_directory(queue / "folder.m4a");
  EXPECT_EQ(names(store.list()), (std::vector<std::string>{".hidden.m4a", "rec-1.m4a"}));
  EXPECT_EQ(store.brokenCount(), 1);
  makeFile(queue / "broken" / "rec-5.m4a");
  EXPECT_EQ(store.brokenCount(), 2);

  RecordingsStore missing = store;
  missing.root = dir / "nowhere" / "x";
  fs::create_directories(dir / "nowhere");
  test::writeFile(dir / "nowhere" / "x", "a file where the folder should be");
  EXPECT_TRUE(missing.list().empty());
  EXPECT_TRUE(missing.pendingSplit().waiting.empty());
}

TEST_F(StoreQueue, PendingSplitFollowsTheJournal) {
  struct Case {
    const char* name;
    std::int64_t size;
    std::optional<std::string> sidecar;
    const char* expected;  // "waiting", "refused", "neither"
  };
  const Case cases[] = {
      {"no-sidecar.m4a", 1000, std::nullopt, "waiting"},
      {"no-journal.m4a", 1000, R"({"name":"Zoom"})", "waiting"},
      {"garbage.m4a", 1000, R"({"upload": 5, "name": 7})", "waiting"},
      {"delivered.m4a", 1000, R"({"upload":{"size":1000,"delivered":true}})", "neither"},
      {"grew.m4a", 1200, R"({"upload":{"size":1000,"delivered":true}})", "waiting"},
      {"refused.m4a", 1000, R"({"upload":{"size":1000,"rejected":"file_too_large"}})", "refused"},
      {"refused-old-size.m4a", 1200, R"({"upload":{"size":1000,"rejected":"not_media"}})",
       "waiting"},
      {"no-size.m4a", 1000, R"({"upload":{"rejected":"file_too_large"}})", "waiting"},
  };
  for (const auto& c : cases) {
    const auto file = queued(c.name, c.size);
    if (c.sidecar) writeSidecar(file, *c.sidecar);
  }
  const auto split = store.pendingSplit();
  for (const auto& c : cases) {
    const bool waiting = std::count(split.waiting.begin(), split.waiting.end(), queue / c.name);
    const bool refused = std::count(split.refused.begin(), split.refused.end(), queue / c.name);
    const std::string got = waiting ? "waiting" : refused ? "refused" : "neither";
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(store.refusedForever(queue / c.name), std::string(c.expected) == "refused") << c.name;
  }
  EXPECT_FALSE(store.refusedForever(queue / "gone.m4a"));
}

TEST_F(StoreQueue, RequiredFreeSpace) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {17179869184, 1717986918}, {21474836480, 2147483648}, {1000 * GiB, 2147483648},
      {1000000000, 100000000},   {0, 0},                    {-5, 0},
  };
  for (const auto& [total, required] : cases) {
    EXPECT_EQ(store.requiredFreeBytes(total), required) << total;
  }
}

TEST_F(StoreQueue, TheGateWeighsDiskSpaceAndTheWaitingQueue) {
  const std::string lowDisk = "Low disk space: free some up to keep recording.";
  const std::string full = "5 GB of unsent recordings piled up: upload or delete old ones.";
  struct Case {
    const char* what;
    std::optional<DiskSpace> volume;
    std::int64_t waiting;
    std::int64_t refused;
    bool ok;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"empty queue, roomy disk", DiskSpace{100 * GiB, 500 * GiB}, 0, 0, true, ""},
      {"16 GiB volume, 1.5 GiB free", DiskSpace{3 * GiB / 2, 16 * GiB}, 0, 0, false, lowDisk},
      {"16 GiB volume, 1.75 GiB free", DiskSpace{7 * GiB / 4, 16 * GiB}, 0, 0, true, ""},
      {"unreadable volume never blocks", std::nullopt, 0, 0, true, ""},
      {"zero-sized volume never blocks", DiskSpace{0, 0}, 0, 0, true, ""},
      {"queue exactly at the limit", DiskSpace{100 * GiB, 500 * GiB}, 5368709120, 0, false, full},
      {"queue one byte under", DiskSpace{100 * GiB, 500 * GiB}, 5368709119, 0, true, ""},
      {"refused files do not count", DiskSpace{100 * GiB, 500 * GiB}, 2 * GiB, 4 * GiB, true, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(queue);
    store.directory();
    volume = c.volume;
    if (c.waiting > 0) queued("waiting.m4a", c.waiting);
    if (c.refused > 0) {
      writeJournal(queued("refused.m4a", c.refused),
                   {{"size", c.refused}, {"rejected", "file_too_large"}});
    }
    const auto gate = store.canRecord();
    EXPECT_EQ(gate.ok, c.ok) << c.what;
    EXPECT_EQ(gate.reason, c.reason) << c.what;
  }
  volume = std::nullopt;
  EXPECT_EQ(store.diskSpace().free, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(store.diskSpace().total, 0);
}

TEST_F(StoreQueue, IdempotencyKeysChangeOnlyWithAManualResend) {
  const std::string base = "rec-0A1B2C3D-0000-4000-8000-00000000ABCD";
  const auto file = queued(base + ".m4a");
  EXPECT_EQ(store.idempotencyKey(file), base);
  writeJournal(file, {{"size", 100}, {"manualAttempt", 0}});
  EXPECT_EQ(store.idempotencyKey(file), base);
  writeJournal(file, {{"size", 100}, {"manualAttempt", 3}});
  EXPECT_EQ(store.idempotencyKey(file), base + "#3");
}

}  // namespace
}  // namespace quorbel
