// Copies of the real executable side by side on one home, signed in to the
// dev server: whichever of them starts first, from wherever it is
// installed, on whatever file system the home lies, each call is recorded
// by one of them and the queue is sent by one of them, also when that copy
// quits in the middle of a call; a start in the running copy's first
// seconds is taken; and where the home takes no locks a second start does
// not become a second recorder.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/services/api_client.h"
#include "desktop/services/keychain.h"
#include "tests/desktop/shell/call_home.h"
#include "tests/support/application_home.h"
#include "tests/support/temp_dir.h"
#include "tools/devserver/dev_server.h"

namespace quorbel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A home folder on a btrfs subvolume (the default home of several
// distributions), on an image loop-mounted in this test's own mount
// namespace; absent, with the reason, where that cannot be made.
class BtrfsHome {
 public:
  explicit BtrfsHome(const fs::path& work) : mount_(work / "mnt") {
    const fs::path image = work / "btrfs.img";
    fs::create_directories(mount_);
    std::ofstream(image).close();
    fs::resize_file(image, 160u << 20);
    const std::string q = "'";
    if (std::system(("mkfs.btrfs -q " + q + image.string() + q + " >/dev/null 2>&1").c_str()) != 0) {
      why_ = "mkfs.btrfs (btrfs-progs) is not there";
    } else if (std::system(("mount -o loop " + q + image.string() + q + " " + q + mount_.string() + q +
                            " 2>/dev/null").c_str()) != 0) {
      why_ = "no loop mount here (run as root, in a mount namespace of its own)";
    } else {
      mounted_ = true;
      if (std::system(("btrfs -q subvolume create " + q + (mount_ / "home").string() + q).c_str()) != 0) {
        why_ = "no subvolume";
      }
    }
  }
  ~BtrfsHome() {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  const std::string& why() const { return why_; }
  fs::path home() const { return mount_ / "home"; }

 private:
  fs::path mount_;
  bool mounted_ = false;
  std::string why_;
};

class CopiesProcessTest : public ::testing::Test {
 protected:
  ~CopiesProcessTest() override {
    copies.clear();
    btrfs.reset();
  }

  // The home at `folder`, signed in, with a call `callAt` seconds after each
  // start.
  void makeHome(const fs::path& folder, int callAt = 4) {
    home = folder;
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    writeText(home / "world.json", callWorld(callAt));
    // The icon starts hidden, so that a reveal shows in the log.
    fs::create_directories(home / "config" / "quorbel");
    writeText(home / "config" / "quorbel" / "defaults.json", R"({"showMenubarIcon": false})");
    writeText(home / "info.json", server.bundleInfo().dump());
    const ServerConfig servers{server.authBase(), server.apiBase(), server.ingestBase(), server.api().baseUrl()};
    const ApiClient api(servers, ServerConfig::session(), ServerConfig::plainSession(), "linux/1.0", home);
    const auto tokens = api.login(kEmail, kPassword);
    ASSERT_TRUE(tokens.refreshToken.has_value());
    ASSERT_TRUE(Keychain::shared().set(tokens.refreshToken.value_or(""), "refresh"));
    ASSERT_TRUE(Keychain::shared().set(kEmail, "email"));
  }

  static void writeText(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> out = applicationEnvironment(home, {"DBUS_SESSION_BUS_ADDRESS", "PATH"});
    out.insert(out.end(), {"QUORBEL_SIM_WORLD=" + (home / "world.json").string(),
                           "QUORBEL_BUNDLE_INFO=" + (home / "info.json").string()});
    for (const std::string& variable : extra) {
      const auto name = variable.substr(0, variable.find('=') + 1);
      std::erase_if(out, [&name](const std::string& v) { return v.starts_with(name); });
      out.push_back(variable);
    }
    return out;
  }

  SpawnedProcess& start(const std::string& name, const std::vector<std::string>& args = {},
                        const std::string& binary = QUORBEL_BINARY, const std::vector<std::string>& extra = {}) {
    copies.push_back(std::make_unique<SpawnedProcess>(binary, args, env(extra), work / (name + ".log")));
    return *copies.back();
  }
  std::string log(const std::string& name) const { return textSoFar(work / (name + ".log")); }
  bool logShows(const std::string& name, const std::string& text, std::chrono::milliseconds limit = 90s) const {
    return eventually([&] { return log(name).find(text) != std::string::npos; }, limit);
  }

  fs::path support() const { return home / "data" / "quorbel"; }
  std::size_t recordingsInProgress() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(support() / "recordings" / "partial", ec)) {
      n += entry.path().extension() == ".m4a";
    }
    return n;
  }

  // A real recording waiting in the queue: three seconds of two tones.
  std::string queueRecording() {
    const fs::path queue = support() / "recordings";
    fs::create_directories(queue);
    fs::permissions(support(), fs::perms::owner_all);
    EXPECT_TRUE(writeTwoTones(queue / "waiting.m4a"));
    return textSoFar(queue / "waiting.m4a");
  }
  std::size_t deliveredCopies(const std::string& bytes) {
    std::size_t n = 0;
    for (const auto& key : server.ingest().objectKeys()) {
      const auto object = server.ingest().objectFile(key);
      n += object && textSoFar(*object) == bytes;
    }
    return n;
  }

  static constexpr const char* kEmail = "copies@quorbel.example";
  static constexpr const char* kPassword = "copies-test-password";
  TempDir work;
  devserver::DevServer server{{.storeDir = work / "server", .email = kEmail, .password = kPassword}};
  std::unique_ptr<BtrfsHome> btrfs;
  fs::path home;
  std::vector<std::unique_ptr<SpawnedProcess>> copies;
};

// The copy that holds the lock records the call, and the one beside it
// without the lock (started with an argument) leaves it to that copy: also
// when the lock-less one started first on a home whose file system's lock
// table names files under another device than `stat` does, and when the two
// come from two installs.
TEST_F(CopiesProcessTest, TheLockHolderAloneRecordsTheCall) {
  struct Case {
    const char* label;
    bool onBtrfs;
    bool besideFirst;      // the lock-less copy starts before the holder
    bool otherInstall;     // the lock-less copy runs from another prefix
  };
  const Case cases[] = {
      {"a btrfs subvolume home, the copy with an argument started first", true, true, false},
      {"two installs", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    copies.clear();
    btrfs.reset();
    const fs::path place = work / (c.onBtrfs ? "btrfs" : "plain");
    fs::create_directories(place);
    if (c.onBtrfs) {
      btrfs = std::make_unique<BtrfsHome>(place);
      if (!btrfs->why().empty()) {
        std::printf("skipped %s: %s\n", c.label, btrfs->why().c_str());
        continue;
      }
      makeHome(btrfs->home(), 8);
    } else {
      makeHome(place / "home", 8);
    }
    std::string binary = QUORBEL_BINARY;
    if (c.otherInstall) {
      fs::create_directories(place / "local" / "bin");
      fs::copy_file(QUORBEL_BINARY, place / "local" / "bin" / "quorbel");
      binary = (place / "local" / "bin" / "quorbel").string();
    }
    const std::string tag = c.onBtrfs ? "btrfs-" : "installs-";
    SpawnedProcess* beside = c.besideFirst ? &start(tag + "beside", {"background"}, binary) : nullptr;
    SpawnedProcess& holder = start(tag + "holder");
    if (!beside) {
      ASSERT_TRUE(logShows(tag + "holder", "звук:")) << log(tag + "holder");
      beside = &start(tag + "beside", {"background"}, binary);
    }
    const std::string pid = std::to_string(holder.pid());
    EXPECT_TRUE(logShows(tag + "beside", "созвон пишет другая копия программы (" + pid + ")"))
        << log(tag + "beside");
    EXPECT_TRUE(eventually([&] { return recordingsInProgress() >= 1; }, 60s)) << log(tag + "holder");
    // Both have met the call by now; a second recorder would have begun.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(recordingsInProgress(), 1u) << "one call, one recording";
    EXPECT_NE(log(tag + "holder").find("запись начата"), std::string::npos) << log(tag + "holder");
    EXPECT_EQ(log(tag + "beside").find("запись начата"), std::string::npos) << log(tag + "beside");
    EXPECT_EQ(beside->stop(), 0) << log(tag + "beside");
    EXPECT_EQ(holder.stop(), 0) << log(tag + "holder");
  }
}

// The copy that records the call and sends the queue quits in the middle of
// the call: of the lock-less copies beside it, from this install and
// another, the one that started first records the rest of the call and
// sends the queue, once. A copy that then takes the lock, still in the call,
// leaves the rest of it to the copy recording it.
TEST_F(CopiesProcessTest, WhenTheCopyThatRecordsQuitsMidCallTheOneBesideTakesOver) {
  makeHome(work / "home", 2);
  const std::string bytes = queueRecording();
  fs::create_directories(work / "local" / "bin");
  const std::string otherInstall = (work / "local" / "bin" / "quorbel").string();
  fs::copy_file(QUORBEL_BINARY, otherInstall);
  // The holder's send of the queue waits at the ingest.
  server.ingest().script("grant", [](const IngestRequest&) {
    return std::optional<IngestReply>(IngestReply{.hold = true});
  });
  SpawnedProcess& holder = start("holder");
  ASSERT_TRUE(server.ingest().waitForHeld(1, 90s)) << log("holder");
  ASSERT_TRUE(eventually([&] { return recordingsInProgress() == 1; }, 60s)) << log("holder");
  SpawnedProcess& beside = start("beside", {"background"});
  const std::string pid = std::to_string(holder.pid());
  ASSERT_TRUE(logShows("beside", "созвон пишет другая копия программы (" + pid + ")")) << log("beside");
  ASSERT_TRUE(logShows("beside", "очередь отправляет другая копия программы (" + pid)) << log("beside");
  SpawnedProcess& elsewhere = start("elsewhere", {"background"}, otherInstall);
  ASSERT_TRUE(logShows("elsewhere", "созвон пишет другая копия программы (" + pid + ")")) << log("elsewhere");

  server.ingest().script("grant", nullptr);
  EXPECT_EQ(holder.stop(), 0) << log("holder");
  server.ingest().releaseHeld();
  EXPECT_TRUE(logShows("beside", "копия, писавшая созвон, ушла: эта пишет его остаток", 30s)) << log("beside");
  EXPECT_TRUE(logShows("beside", "запись начата", 30s)) << log("beside");
  EXPECT_TRUE(eventually([&] { return deliveredCopies(bytes) == 1; }, 60s)) << log("beside");

  // A new start takes the lock while the call goes on.
  SpawnedProcess& later = start("later");
  const std::string recorder = std::to_string(beside.pid());
  EXPECT_TRUE(logShows("later", "созвон пишет другая копия программы (" + recorder + ")")) << log("later");
  // By now the copy from the other install has met the rest of the call
  // many times over.
  EXPECT_EQ(log("elsewhere").find("запись начата"), std::string::npos) << log("elsewhere");
  EXPECT_EQ(log("later").find("запись начата"), std::string::npos) << log("later");
  EXPECT_EQ(recordingsInProgress(), 1u) << "one call, one recording";
  EXPECT_EQ(later.stop(), 0) << log("later");
  EXPECT_EQ(elsewhere.stop(), 0) << log("elsewhere");
  EXPECT_EQ(beside.stop(), 0) << log("beside");
  EXPECT_EQ(deliveredCopies(bytes), 1u) << "sent once";
}

// A start in the first moments of the running copy's life, while other
// work leaves that copy little of its processor: the running copy answers it
// at once, and shows its icon once it is up.
TEST_F(CopiesProcessTest, AStartInTheRunningCopysFirstSecondsIsTaken) {
  makeHome(work / "home", 600);
  const std::string cpu = std::to_string(std::max(0, sched_getcpu()));
  copies.push_back(std::make_unique<SpawnedProcess>(
      "/usr/bin/taskset", std::vector<std::string>{"-c", cpu, "/usr/bin/nice", "-n", "10", QUORBEL_BINARY}, env(),
      work / "first.log"));
  SpawnedProcess& first = *copies.back();
  // The moment the running copy holds the lock.
  const fs::path lock = support() / "single.lock";
  const auto held = [&lock] {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return busy;
  };
  ASSERT_TRUE(eventually(held, 120s)) << log("first");
  // From then on two busy loops share its processor, at a higher priority:
  // the rest of its start takes some twenty times its usual time.
  std::vector<std::unique_ptr<SpawnedProcess>> load;
  for (int i = 0; i < 2; ++i) {
    load.push_back(std::make_unique<SpawnedProcess>(
        "/usr/bin/taskset", std::vector<std::string>{"-c", cpu, "/bin/sh", "-c", "while :; do :; done"},
        std::vector<std::string>{}, work / "load.log"));
  }
  const auto began = std::chrono::steady_clock::now();
  SpawnedProcess& second = start("second");
  const auto status = second.waitFor(60s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  load.clear();
  std::printf("a start beside a copy in its first moments ended after %.1f s\n", took);
  EXPECT_EQ(status, 0) << log("second");
  EXPECT_EQ(log("second").find("не отвечает"), std::string::npos) << log("second");
  EXPECT_TRUE(logShows("first", "reveal: значок возвращён", 120s)) << log("first");
  EXPECT_EQ(first.stop(), 0) << log("first");
}

// A home whose file system takes no locks: of two starts at the same
// moment one runs and says so, the other hands over to it through its
// socket and leaves, as a later start does; one beside a copy that does not
// answer says why and ends, never a second recorder.
TEST_F(CopiesProcessTest, WhereFilesTakeNoLocksASecondStartDoesNotRecord) {
  makeHome(work / "home", 600);
  const std::vector<std::string> noLocks = {std::string("LD_PRELOAD=") + QUORBEL_NO_FILE_LOCKS,
                                            "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
  // Two starts at the same moment: one runs, the other hands over to it.
  SpawnedProcess* pair[] = {&start("one", {}, QUORBEL_BINARY, noLocks), &start("two", {}, QUORBEL_BINARY, noLocks)};
  const char* names[] = {"one", "two"};
  std::optional<int> ended[2];
  ASSERT_TRUE(eventually(
      [&] {
        for (int i = 0; i < 2; ++i) {
          if (!ended[i]) ended[i] = pair[i]->waitFor(0ms);
        }
        return ended[0] || ended[1];
      },
      90s))
      << "neither start ended: " << log("one") << log("two");
  const int running = ended[0] ? 1 : 0;
  const int left = 1 - running;
  EXPECT_EQ(ended[left], 0) << log(names[left]);
  EXPECT_EQ(log(names[left]).find("cannot start beside"), std::string::npos) << log(names[left]);
  SpawnedProcess& first = *pair[running];
  ASSERT_TRUE(logShows(names[running], "пускаем без метки")) << log(names[running]);
  ASSERT_TRUE(logShows(names[running], "звук:")) << log(names[running]);
  EXPECT_FALSE(pair[running]->waitFor(0ms).has_value()) << log(names[running]);

  SpawnedProcess& second = start("second", {}, QUORBEL_BINARY, noLocks);
  EXPECT_EQ(second.waitFor(60s), 0) << log("second");
  EXPECT_NE(log("second").find("работающая копия ответила через сокет"), std::string::npos) << log("second");
  EXPECT_TRUE(logShows(names[running], "reveal: значок возвращён", 30s)) << log(names[running]);

  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  SpawnedProcess& third = start("third", {}, QUORBEL_BINARY, noLocks);
  EXPECT_EQ(third.waitFor(60s), 1) << log("third");
  EXPECT_NE(log("third").find("cannot start beside the copy already running there (process " +
                              std::to_string(first.pid()) + ")"),
            std::string::npos)
      << log("third");
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  EXPECT_EQ(first.stop(), 0) << log(names[running]);
}

}  // namespace
}  // namespace quorbel::test
