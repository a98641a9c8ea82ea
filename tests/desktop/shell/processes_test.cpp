// The real executable started the ways a desktop starts it: the road its
// arguments take, beside another copy or alone.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/capture/aac_writer.h"
#include "desktop/capture/codec_log.h"
#include "desktop/capture/file_hold.h"
#include "tests/support/spawned_process.h"
#include "tests/support/temp_dir.h"


namespace quorbel::test {
namespace {

using namespace std::chrono_literals;

// One started copy of the executable, its output in a file.
class Copy : public SpawnedProcess {
 public:
  Copy(const std::vector<std::string>& args, const std::vector<std::string>& env,
       const std::filesystem::path& log)
      : SpawnedProcess(QUORBEL_BINARY, args, env, log) {}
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
  static std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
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
       {std::vector<std::string>{"nonsense"}, std::vector<std::string>{"axcheck"}}) {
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

// The arguments of a desktop entry action's Exec line, the program left out.
std::vector<std::string> entryActionArgs(const std::string& action) {
  std::istringstream entry(readFile(QUORBEL_DESKTOP_ENTRY));
  std::string line;
  bool inGroup = false;
  while (std::getline(entry, line)) {
    if (line.starts_with("[")) inGroup = line == "[Desktop Action " + action + "]";
    if (!inGroup || !line.starts_with("Exec=")) continue;
    std::istringstream words(line.substr(5));
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    if (!args.empty()) args.erase(args.begin());
    return args;
  }
  ADD_FAILURE() << "no action " << action << " in the desktop entry";
  return {};
}

// The actions the desktop shows on the program's icon reach the running copy
// and leave at once; with no copy running, the first one up does it.
TEST_F(ProcessesTest, TheEntrysActionsReachTheRunningCopy) {
  struct Case {
    const char* action;
    const char* done;  // what the running copy logs
  };
  const Case cases[] = {{"record", "действие ярлыка: record"}, {"show", "reveal: значок возвращён"}};
  {
    Copy first({}, env(), home / "first.log");
    ASSERT_TRUE(listening()) << log("first.log");
    for (const Case& c : cases) {
      const std::string name = std::string(c.action) + ".log";
      Copy action(entryActionArgs(c.action), env(), home / name);
      EXPECT_EQ(action.waitFor(30s), 0) << c.action << ": " << log(name);
      EXPECT_TRUE(logShows("first.log", c.done)) << c.action << ": " << log("first.log");
      EXPECT_EQ(log(name).find("звук:"), std::string::npos) << c.action << ": no second application";
    }
    EXPECT_EQ(first.stop(), 0) << log("first.log");
    // One start, one action: a second would start and stop the recording at
    // once.
    EXPECT_EQ(occurrences(log("first.log"), "действие ярлыка: record"), 1u) << log("first.log");
  }
  Copy only(entryActionArgs("record"), env(), home / "only.log");
  EXPECT_TRUE(listening()) << log("only.log");
  EXPECT_TRUE(logShows("only.log", "действие ярлыка: record")) << log("only.log");
  EXPECT_EQ(only.stop(), 0);
  EXPECT_EQ(occurrences(log("only.log"), "действие ярлыка: record"), 1u) << log("only.log");
}

TEST_F(ProcessesTest, ACallbackWithNoCopyRunningStartsTheApplicationWithTheLock) {
  Copy only({"quorbel://auth/callback?code=x"}, env(), home / "only.log");
  EXPECT_TRUE(listening()) << log("only.log");
  EXPECT_TRUE(logShows("only.log", "адрес возврата пришёл без ожидающего входа"));
  Copy second({}, env(), home / "second.log");
  EXPECT_EQ(second.waitFor(30s), 0) << "the lock is held";
  EXPECT_EQ(only.stop(), 0);
}

TEST_F(ProcessesTest, AStartWhileTheRunningCopyQuitsWaitsForItsLockAndStarts) {
  // A copy on its way out: it holds the lock a little longer, reads the new
  // start's message and closes without taking it.
  const auto support = home / "data" / "quorbel";
  std::filesystem::create_directories(support);
  std::filesystem::permissions(support, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home / "run" / "quorbel");
  std::filesystem::permissions(home / "run" / "quorbel", std::filesystem::perms::owner_all);
  const int lock = ::open((support / "single.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  // It said so when it began to quit: its process id beside the lock.
  writeFile(support / "single.quitting", std::to_string(::getpid()));
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(server, 4), 0);

  Copy start({}, env(), home / "start.log");
  pollfd incoming{server, POLLIN, 0};
  ASSERT_EQ(::poll(&incoming, 1, 30000), 1) << "the new start never asked: " << log("start.log");
  const int peer = ::accept(server, nullptr, nullptr);
  char buffer[4096];
  while (::recv(peer, buffer, sizeof(buffer), 0) > 0) {
  }
  ::close(peer);
  // The start knows this copy is quitting and waits for its lock.
  EXPECT_TRUE(logShows("start.log", "работающая копия " + std::to_string(::getpid()) + " уходит, ждём метку"))
      << log("start.log");
  EXPECT_FALSE(start.waitFor(0ms).has_value()) << log("start.log");
  // Gone: the socket first, then the lock, as a quitting copy leaves them.
  ::close(server);
  std::filesystem::remove(socket());
  ::close(lock);

  ASSERT_TRUE(listening()) << "the start was lost: " << log("start.log");
  EXPECT_FALSE(start.waitFor(0ms).has_value()) << log("start.log");
  EXPECT_FALSE(std::filesystem::exists(support / "single.quitting")) << "the new holder cleared the old mark";
  EXPECT_EQ(start.stop(), 0) << log("start.log");
}

TEST_F(ProcessesTest, AStartBesideAStoppedCopyEndsAndSaysWhoHoldsTheLock) {
  Copy first({}, env(), home / "first.log");
  ASSERT_TRUE(listening()) << log("first.log");
  const std::string pid = std::to_string(first.pid());
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);

  // Stopped for good: the start tells who holds the lock and ends within
  // its limit (6 s for its claims and hand-overs, after its own start-up).
  {
    const auto began = std::chrono::steady_clock::now();
    Copy start({}, env(), home / "start.log");
    const auto status = start.waitFor(60s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("a start beside a stopped copy ended after %.1f s\n", took);
    EXPECT_EQ(status, 1) << log("start.log");
    EXPECT_LT(took, 20) << log("start.log");
    EXPECT_NE(log("start.log").find("Quorbel is already running (process " + pid + ") but does not answer"),
              std::string::npos)
        << log("start.log");
    EXPECT_EQ(log("start.log").find("ждём метку"), std::string::npos) << "a stopped copy is not a quitting one";
  }

  // Stopped for a moment: once it runs again it takes the start's message.
  {
    Copy start({}, env(), home / "meanwhile.log");
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(start.waitFor(30s), 0) << log("meanwhile.log");
  }
  EXPECT_TRUE(logShows("first.log", "reveal: значок возвращён"));
  EXPECT_TRUE(listening(1s)) << "the stopped copy still runs";
  EXPECT_EQ(first.stop(), 0) << log("first.log");
}

TEST_F(ProcessesTest, HelpAndVersionAnswerOnStandardOutputAndTouchNothing) {
  struct Case {
    const char* arg;
    const char* says;
  };
  const Case cases[] = {
      {"--help", "Usage: quorbel [--help | --version]"}, {"-h", "-h, --help"}, {"--version", "quorbel " QUORBEL_VERSION "\n"}};
  // Standard output alone in the log; standard error goes to a file of its own.
  const auto answer = [&](const Case& c, const std::string& name) {
    SpawnedProcess copy("/bin/sh",
                        {"-c", "exec \"$0\" \"$1\" 2>\"$2\"", QUORBEL_BINARY, c.arg,
                         (home / (name + ".err")).string()},
                        env(), home / (name + ".out"));
    return copy.waitFor(30s);
  };
  const auto tree = [&] {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".out") || name.ends_with(".err")) continue;
      paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };

  // Alone: nothing made, no folder, no lock.
  const auto before = tree();
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "alone" + std::to_string(n++);
    EXPECT_EQ(answer(c, name), 0) << c.arg << ": " << log(name + ".err");
    EXPECT_NE(log(name + ".out").find(c.says), std::string::npos) << c.arg << ": " << log(name + ".out");
    EXPECT_EQ(log(name + ".err"), "") << c.arg;
  }
  EXPECT_EQ(tree(), before);

  // Beside a running copy: it is not asked for anything.
  Copy first({}, env(), home / "first.log");
  ASSERT_TRUE(listening()) << log("first.log");
  for (const Case& c : cases) {
    const std::string name = "beside" + std::to_string(n++);
    EXPECT_EQ(answer(c, name), 0) << c.arg << ": " << log(name + ".err");
    EXPECT_NE(log(name + ".out").find(c.says), std::string::npos) << c.arg;
  }
  EXPECT_EQ(first.waitFor(200ms), std::nullopt);
  EXPECT_EQ(log("first.log").find("reveal"), std::string::npos) << log("first.log");
  EXPECT_EQ(first.stop(), 0) << log("first.log");
}

// An option it does not take, alone or beside a running copy: the usage on
// standard error and status 2, and nothing else: no second application,
// nothing asked of the running one.
TEST_F(ProcessesTest, AnOptionItDoesNotKnowGetsTheUsageAndStartsNothing) {
  const std::vector<std::vector<std::string>> starts = {{"--verbose"}, {"background", "-x"}, {"--HELP"}};
  const auto refused = [&](const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>\"" + (home / (name + ".err")).string() + "\"",
                                      QUORBEL_BINARY};
    shell.insert(shell.end(), args.begin(), args.end());
    SpawnedProcess copy("/bin/sh", shell, env(), home / (name + ".out"));
    EXPECT_EQ(copy.waitFor(30s), 2) << args.back() << ": " << log(name + ".out") << log(name + ".err");
    EXPECT_EQ(log(name + ".err"), "quorbel: unknown option " + args.back() + "\nUsage: quorbel [--help | --version]\n");
    EXPECT_EQ(log(name + ".out"), "") << args.back();
  };
  int n = 0;
  for (const auto& args : starts) refused(args, "alone" + std::to_string(n++));
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "quorbel" / "single.lock"));

  Copy first({}, env(), home / "first.log");
  ASSERT_TRUE(listening()) << log("first.log");
  for (const auto& args : starts) refused(args, "beside" + std::to_string(n++));
  EXPECT_EQ(first.waitFor(200ms), std::nullopt);
  EXPECT_EQ(log("first.log").find("reveal"), std::string::npos) << log("first.log");
  EXPECT_EQ(first.stop(), 0) << log("first.log");
}

TEST_F(ProcessesTest, ACopyBesideTheRunningOneNeverTouchesARecordingInProgress) {
  const auto queue = home / "data" / "quorbel" / "recordings";
  const auto partial = queue / "partial";
  Copy first({}, env(), home / "first.log");
  ASSERT_TRUE(logShows("first.log", "уборка прошлой сессии", 30s)) << log("first.log");

  // The first copy's recording in progress: held from its creation and
  // written into, as its engine does; and a playable one a crash left.
  std::filesystem::create_directories(partial);
  const auto live = partial / "rec-live.m4a";
  const auto writing = FileHold::create(live);
  ASSERT_TRUE(writing);
  const auto tone = [](std::size_t frames) {
    std::vector<float> samples(frames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 40) % 2 == 0 ? 0.3f : -0.3f;
    return samples;
  };
  silenceCodecLog();
  {
    AacWriter writer(live);
    writer.append(tone(48000), 48000);
    writer.close();
    AacWriter dead(partial / "rec-dead.m4a");
    dead.append(tone(48000), 48000);
    dead.close();
  }
  writeFile(queue / "rec-live.m4a.meta", R"({"name":"Zoom"})");
  const auto liveSize = std::filesystem::file_size(live);

  // A start with an argument it does not know runs without the lock, beside
  // the first: it cleans up nothing of what the first may be writing.
  {
    Copy beside({"background"}, env(), home / "beside.log");
    EXPECT_TRUE(logShows("beside.log", "рядом работает другая копия", 30s)) << log("beside.log");
    EXPECT_EQ(beside.stop(), 0) << log("beside.log");
  }
  EXPECT_EQ(first.stop(), 0) << log("first.log");
  EXPECT_TRUE(std::filesystem::exists(partial / "rec-dead.m4a")) << "beside a running copy, no clean-up";
  EXPECT_EQ(std::filesystem::file_size(live), liveSize);

  // A copy working on another data folder meanwhile shares nothing with
  // this one.
  auto otherEnv = env();
  for (auto& variable : otherEnv) {
    if (variable.starts_with("XDG_DATA_HOME=")) variable = "XDG_DATA_HOME=" + (home / "other-data").string();
    if (variable.starts_with("XDG_RUNTIME_DIR=")) variable = "XDG_RUNTIME_DIR=" + (home / "other-run").string();
  }
  std::filesystem::create_directories(home / "other-run");
  std::filesystem::permissions(home / "other-run", std::filesystem::perms::owner_all);
  Copy elsewhere({}, otherEnv, home / "elsewhere.log");
  ASSERT_TRUE(logShows("elsewhere.log", "звук:", 30s)) << log("elsewhere.log");

  // Alone on its folder, a start takes in what a crash left, and still not
  // the file another process holds.
  Copy alone({}, env(), home / "alone.log");
  ASSERT_TRUE(logShows("alone.log", "уборка прошлой сессии", 30s)) << log("alone.log");
  EXPECT_TRUE(std::filesystem::exists(queue / "rec-dead.m4a")) << log("alone.log");
  EXPECT_EQ(std::filesystem::file_size(live), liveSize) << "still in partial/";
  EXPECT_TRUE(std::filesystem::exists(queue / "rec-live.m4a.meta"));
  EXPECT_FALSE(std::filesystem::exists(queue / "rec-live.m4a"));
  EXPECT_EQ(alone.stop(), 0) << log("alone.log");
  EXPECT_EQ(elsewhere.stop(), 0) << log("elsewhere.log");
}

}  // namespace
}  // namespace quorbel::test
