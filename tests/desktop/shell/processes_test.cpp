// The real executable started the ways a desktop starts it: the road its
// arguments take, beside another copy or alone.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace quorbel::test {
namespace {

using namespace std::chrono_literals;

// One started copy, its output in a file.
class Copy {
 public:
  Copy(const std::vector<std::string>& args, const std::vector<std::string>& env,
       const std::filesystem::path& log) {
    std::vector<char*> argv;
    std::vector<std::string> all = {QUORBEL_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = env;
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Copy() { stop(); }

  // The exit status once it ends within `limit`; nothing while it runs.
  std::optional<int> waitFor(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::optional<int> stop() {
    if (!status_ && pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!waitFor(20s)) {
        kill(pid_, SIGKILL);
        waitFor(5s);
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class ProcessesTest : public ::testing::Test {
 protected:
  ProcessesTest() {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home / "config" / "quorbel");
    // The icon starts hidden, so that a reveal shows in the log.
    writeFile(home / "config" / "quorbel" / "defaults.json", R"({"showMenubarIcon": false})");
    writeFile(home / "world.json", R"({"devices": [], "processes": []})");
  }

  std::vector<std::string> env(const std::string& world = "") const {
    std::vector<std::string> out = {
        "HOME=" + home.path().string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "QT_QPA_PLATFORM=offscreen",
        "QUORBEL_SIM_WORLD=" + (world.empty() ? (home / "world.json").string() : world),
        "QUORBEL_BUNDLE_INFO=" + (home / "none.json").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quorbel-bus",
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/quorbel-system-bus",
        "ASAN_OPTIONS=detect_leaks=0",
    };
    if (const char* path = std::getenv("PATH")) out.push_back(std::string("PATH=") + path);
    return out;
  }
  std::string log(const std::string& name) const { return readFile(home / name); }
  std::filesystem::path socket() const { return home / "run" / "quorbel" / "single.sock"; }
  // Waits until the first copy listens on its socket.
  bool listening(std::chrono::milliseconds limit = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      ::close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool logShows(const std::string& name, const std::string& text,
                std::chrono::milliseconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log(name).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir home;
};

TEST_F(ProcessesTest, ModesAndBadWorldsEndBeforeAnyLock) {
  struct Case {
    std::vector<std::string> args;
    std::string world;
    int status;
  };
  const Case cases[] = {
      {{"settingscheck"}, "", 0},
      {{"singlecheck"}, "", 0},
      {{}, "/nonexistent/world.json", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "mode" + std::to_string(n++) + ".log";
    Copy copy(c.args, env(c.world), home / name);
    EXPECT_EQ(copy.waitFor(30s), c.status) << (c.args.empty() ? c.world : c.args[0]) << ": " << log(name);
  }
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "quorbel" / "single.lock"));
  EXPECT_NE(log("mode0.log").find("settings: autoMode="), std::string::npos);
  EXPECT_NE(log("mode2.log").find("QUORBEL_SIM_WORLD"), std::string::npos);
}

TEST_F(ProcessesTest, ASecondStartHandsOverAndOnlyTheLockHolderListens) {
  // A socket file left by a copy that died is no obstacle.
  std::filesystem::create_directories(home / "run" / "quorbel");
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  Copy first({}, env(), home / "first.log");
  ASSERT_TRUE(listening()) << log("first.log");

  // No arguments: the running copy shows its icon, this one leaves with 0.
  {
    Copy second({}, env(), home / "second.log");
    EXPECT_EQ(second.waitFor(30s), 0) << log("second.log");
  }
  EXPECT_TRUE(logShows("first.log", "reveal: значок возвращён"));

  // A sign-in's return goes to the running copy, and is never logged.
  {
    Copy callback({"quorbel://auth/callback?code=SECRET-CODE"}, env(), home / "callback.log");
    EXPECT_EQ(callback.waitFor(30s), 0) << log("callback.log");
  }
  EXPECT_TRUE(logShows("first.log", "адрес возврата пришёл без ожидающего входа"));
  EXPECT_EQ(log("first.log").find("SECRET-CODE"), std::string::npos);
  EXPECT_EQ(log("callback.log").find("SECRET-CODE"), std::string::npos);

  // Unknown words and short mode words start beside it, without the lock.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--nonsense"}, std::vector<std::string>{"axcheck"}}) {
    const std::string name = "beside-" + args[0] + ".log";
    Copy beside(args, env(), home / name);
    // Up (its signals routed to the loop) once it has chosen its audio.
    EXPECT_TRUE(logShows(name, "звук:", 30s)) << log(name);
    EXPECT_FALSE(beside.waitFor(500ms).has_value()) << args[0] << ": " << log(name);
    EXPECT_EQ(beside.stop(), 0) << args[0];
  }
  EXPECT_TRUE(listening(1s)) << "the unlocked copies never took the socket";
  EXPECT_EQ(first.stop(), 0) << log("first.log");
}

TEST_F(ProcessesTest, ACallbackWithNoCopyRunningStartsTheApplicationWithTheLock) {
  Copy only({"quorbel://auth/callback?code=x"}, env(), home / "only.log");
  EXPECT_TRUE(listening()) << log("only.log");
  EXPECT_TRUE(logShows("only.log", "адрес возврата пришёл без ожидающего входа"));
  Copy second({}, env(), home / "second.log");
  EXPECT_EQ(second.waitFor(30s), 0) << "the lock is held";
  EXPECT_EQ(only.stop(), 0);
}

}  // namespace
}  // namespace quorbel::test
