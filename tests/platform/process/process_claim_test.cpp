// A peer's own word about which process it is, checked against /proc: the
// real one for live processes of ours (updated while they run, or in a pid
// namespace of their own), a fake one for what this machine cannot show.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/proc_process_info.h"
#include "platform/process/process_claim.h"
#include "platform/process/server_connections.h"
#include "tests/support/pid_namespace.h"
#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

namespace fs = std::filesystem;

std::string ownBinary() { return fs::read_symlink("/proc/self/exe").filename().string(); }

// A program run as a child of ours, ended and reaped when this goes away.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(SelfReportedProcess, HoldsOnlyForALiveProcessOfOursUnderItsOwnName) {
  const pid_t self = ::getpid();
  EXPECT_TRUE(selfReportedProcessHolds(self, ownBinary()));
  EXPECT_EQ(reportedProcessOnHost(self, ownBinary()), self);
  EXPECT_FALSE(selfReportedProcessHolds(self, "chromium")) << "another program's name";
  EXPECT_FALSE(selfReportedProcessHolds(self, ownBinary().substr(0, 3))) << "a prefix of it";
  EXPECT_FALSE(selfReportedProcessHolds(self, "")) << "no name";
  EXPECT_FALSE(selfReportedProcessHolds(self, " (deleted)")) << "only the mark";
  EXPECT_FALSE(selfReportedProcessHolds(0, ownBinary()));
  EXPECT_FALSE(selfReportedProcessHolds(-1, ownBinary()));

  Child child({"sleep", "30"});
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(selfReportedProcessHolds(child.pid(), "sleep"));
  EXPECT_FALSE(selfReportedProcessHolds(child.pid(), ownBinary()));
  const pid_t ended = child.pid();
  child.end();
  EXPECT_FALSE(selfReportedProcessHolds(ended, "sleep")) << "a process that ended";
}

// A package update replaces the program's file under it (a new file moved
// over the old name): connections it opens from then on report the name
// the kernel marks " (deleted)". Both its old and its new reports hold.
TEST(SelfReportedProcess, AProgramUpdatedWhileItRunsStillHoldsUnderItsName) {
  test::TempDir dir;
  const fs::path program = dir / "sleep";
  fs::copy_file("/usr/bin/sleep", program);
  Child child({program.string(), "30"});
  ASSERT_GT(child.pid(), 0);
  // posix_spawn returns once the child runs the program.
  EXPECT_EQ(reportedProcessOnHost(child.pid(), "sleep"), child.pid());
  EXPECT_FALSE(selfReportedProcessHolds(child.pid(), "sleep (deleted)")) << "not replaced yet";

  fs::copy_file("/usr/bin/sleep", dir / "sleep.new");
  fs::rename(dir / "sleep.new", program);
  ASSERT_TRUE(fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe")
                  .string()
                  .ends_with(" (deleted)"));
  EXPECT_EQ(reportedProcessOnHost(child.pid(), "sleep (deleted)"), child.pid());
  EXPECT_EQ(reportedProcessOnHost(child.pid(), "sleep"), child.pid());
  EXPECT_FALSE(selfReportedProcessHolds(child.pid(), "other (deleted)"));
}

// A sandboxed program (a Flatpak) runs in a pid namespace of its own and
// reports its pid there: 1 here, which on this machine is another process.
TEST(SelfReportedProcess, AProgramInAPidNamespaceOfItsOwnIsFoundByItsPidThere) {
  // A name of its own, so that no other sandbox on this machine has it.
  test::TempDir dir;
  const std::string name = "sandboxed-" + std::to_string(::getpid());
  fs::copy_file("/usr/bin/sleep", dir / name);
  std::vector<std::string> argv = test::pidNamespaceWrapper();
  argv.insert(argv.end(), {(dir / name).string(), "30"});
  Child first(argv);
  ASSERT_GT(first.pid(), 0);
  const auto host = test::programInPidNamespace(first.pid());
  if (!host) GTEST_SKIP() << test::kNoPidNamespace;
  EXPECT_EQ(reportedProcessOnHost(1, name), host) << "its pid in its namespace";
  EXPECT_FALSE(selfReportedProcessHolds(1, "sleep")) << "another name";
  EXPECT_EQ(reportedProcessOnHost(*host, name), std::nullopt)
      << "its pid here is not the one it reports";

  // Two sandboxes, each with that program as pid 1: nothing tells which
  // one spoke.
  Child second(argv);
  ASSERT_TRUE(test::programInPidNamespace(second.pid()));
  EXPECT_FALSE(selfReportedProcessHolds(1, name));
}

// Two sandboxes, each running a program of one name under one pid there,
// beside a server listening on a socket file: the one that holds a
// connection to it is the one that spoke to it; whichever connections the
// other holds, and wherever it makes them.
TEST(SelfReportedProcess, OfTwoSandboxesOfOneNameTheOneConnectedToTheServerIsIt) {
  test::TempDir dir;
  const std::string name = "sandboxed-" + std::to_string(::getpid());
  fs::copy_file("/usr/bin/sleep", dir / name);
  const std::string path = (dir / "server").string();
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(server, 8), 0);
  std::vector<int> accepted;

  enum class Holds { nothing, connection, ownSocket };
  // The sandbox's program is started holding what it is given (inherited
  // through unshare), which we then let go of.
  auto sandbox = [&](Holds holds, bool ownNetwork) {
    std::vector<std::string> argv = test::pidNamespaceWrapper(ownNetwork);
    argv.insert(argv.end(), {(dir / name).string(), "30"});
    std::vector<int> given;
    if (holds == Holds::connection) {
      const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
      EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
      accepted.push_back(::accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
      given.push_back(client);
    } else if (holds == Holds::ownSocket) {
      int pair[2] = {-1, -1};
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      given.assign(pair, pair + 2);
    }
    auto child = std::make_unique<Child>(argv);
    const auto host = test::programInPidNamespace(child->pid());
    for (const int fd : given) ::close(fd);
    return std::pair(std::move(child), host);
  };

  struct Case {
    const char* what;
    Holds first;
    Holds second;
    bool secondOwnNetwork;
    std::string serverSocket;
    ClaimVerdict verdict;
    int connected;
    bool firstTaken;
  };
  const Case cases[] = {
      {"the other holds no socket", Holds::connection, Holds::nothing, false, path,
       ClaimVerdict::taken, 1, true},
      {"the other holds another connection", Holds::connection, Holds::ownSocket, false, path,
       ClaimVerdict::taken, 1, true},
      {"the other lives in a network namespace of its own", Holds::connection, Holds::ownSocket,
       true, path, ClaimVerdict::taken, 1, true},
      {"both connected", Holds::connection, Holds::connection, false, path,
       ClaimVerdict::severalConnected, 2, false},
      {"neither connected", Holds::ownSocket, Holds::ownSocket, false, path,
       ClaimVerdict::noneConnected, 0, false},
      {"no server at that path", Holds::connection, Holds::ownSocket, false,
       (dir / "nothing").string(), ClaimVerdict::unprovable, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [first, firstHost] = sandbox(c.first, false);
    if (!firstHost) GTEST_SKIP() << test::kNoPidNamespace;
    auto [second, secondHost] = sandbox(c.second, c.secondOwnNetwork);
    if (!secondHost) GTEST_SKIP() << "no network namespace can be made here";
    const ClaimFinding found = findReportedProcess(1, name, c.serverSocket);
    EXPECT_EQ(found.verdict, c.verdict);
    EXPECT_EQ(found.candidates, 2);
    EXPECT_EQ(found.connected, c.connected);
    EXPECT_EQ(found.process, c.firstTaken ? firstHost : std::nullopt);
    for (const int fd : accepted) ::close(fd);
    accepted.clear();
  }
  ::close(server);
}

// The kernel's listing of one server's connections: the client ends, under
// the name the server bound, whoever holds them.
TEST(ServerConnections, ListsTheClientEndsOfTheServersConnections) {
  test::TempDir dir;
  const std::string path = (dir / "server").string();
  EXPECT_FALSE(serverConnections(path)) << "nothing listens there";
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(server, 8), 0);
  auto listed = serverConnections(path);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->clientEnds.empty());
  EXPECT_EQ(listed->unixNames, std::vector<std::string>{path});

  auto inode = [](int fd) {
    const auto link = fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
    return std::stoull(link.substr(link.find('[') + 1));
  };
  const int pending = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(pending, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  const int first = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  listed = serverConnections(path);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->clientEnds, (std::set<std::uint64_t>{inode(pending), inode(client)}))
      << "accepted or not yet, and nothing else";
  for (const int fd : {server, pending, client, first, pair[0], pair[1]}) ::close(fd);
}

// Which of the processes that fit a claim spoke, from how each stands
// towards the server.
TEST(ChooseClaimed, OnlyTheOneConnectedOfSeveralIsTaken) {
  using L = ServerLink;
  using V = ClaimVerdict;
  struct Case {
    std::vector<ServerLink> links;
    ClaimVerdict verdict;
    std::optional<std::int32_t> process;
    int connected;
    const char* what;
  };
  const Case cases[] = {
      {{}, V::noSuchProcess, std::nullopt, 0, "none fits"},
      {{L::unknown}, V::taken, 100, 0, "one alone, whatever the kernel shows"},
      {{L::notConnected}, V::taken, 100, 0, "one alone, connected over another way"},
      {{L::connected, L::notConnected}, V::taken, 100, 1, "the connected one of two"},
      {{L::notConnected, L::connected, L::notConnected}, V::taken, 101, 1, "of three"},
      {{L::connected, L::connected}, V::severalConnected, std::nullopt, 2, "both connected"},
      {{L::connected, L::unknown, L::connected}, V::severalConnected, std::nullopt, 2,
       "two connected, one unknown"},
      {{L::connected, L::unknown}, V::unprovable, std::nullopt, 1,
       "the other may be connected too"},
      {{L::notConnected, L::unknown}, V::unprovable, std::nullopt, 0, "none shown connected"},
      {{L::notConnected, L::notConnected}, V::noneConnected, std::nullopt, 0, "none connected"},
  };
  for (const auto& c : cases) {
    std::vector<ClaimCandidate> candidates;
    for (const ServerLink link : c.links) {
      candidates.push_back({100 + static_cast<std::int32_t>(candidates.size()), link});
    }
    const ClaimFinding found = chooseClaimed(candidates);
    EXPECT_EQ(found.verdict, c.verdict) << c.what;
    EXPECT_EQ(found.process, c.process) << c.what;
    EXPECT_EQ(found.candidates, static_cast<int>(c.links.size())) << c.what;
    EXPECT_EQ(found.connected, c.connected) << c.what;
  }
}

// A network namespace's listing of its unix sockets: names after seven
// fields, spaces and all; abstract ones marked '@'; unnamed ones left out.
TEST(ProcProcessInfo, ReadsTheNamesOfANetworkNamespacesUnixSockets) {
  const std::string listing =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 12345 /run/user/1000/pulse/native\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03  6188\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 6190 /tmp/a folder/socket\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 7001 @/tmp/.X11-unix/X0\n";
  EXPECT_EQ(ProcProcessInfo::parseUnixSocketNames(listing),
            (std::vector<std::string>{"/run/user/1000/pulse/native", "/tmp/a folder/socket",
                                      "@/tmp/.X11-unix/X0"}));
}

// What /proc may show: another user's processes, unreadable ones, programs
// replaced while they run, sandboxes whose pids repeat ours.
TEST(SelfReportedProcess, OnlyWhatProcShowsOfOneProcessOfOursHolds) {
  test::TempDir dir;
  const uid_t me = ::getuid();
  const std::string mine = std::to_string(me);
  const std::string other = std::to_string(me + 1);
  auto process = [&](int pid, const std::string& status, const std::string& exe) {
    const fs::path p = dir.path() / std::to_string(pid);
    fs::create_directories(p);
    if (!status.empty()) test::writeFile(p / "status", status);
    if (!exe.empty()) fs::create_symlink(exe, p / "exe");
  };
  auto status = [](const std::string& uid, const std::string& nsPids) {
    return "Name:\tx\nUid:\t" + uid + "\t" + uid + "\t0\t0\n" +
           (nsPids.empty() ? "" : "NSpid:\t" + nsPids + "\n");
  };
  const std::string chromium = "/usr/lib/chromium/chromium";
  process(1, status(mine, "1"), "/usr/lib/systemd/systemd");
  process(100, status(mine, ""), chromium);  // a kernel without NSpid
  process(101, "Name:\tchromium\nUid:\t" + other + "\t" + mine + "\t0\t0\n", chromium);
  process(102, status(mine, "102"), chromium + " (deleted)");
  process(103, status(mine, "103"), "");
  process(104, "Name:\tchromium\nUid:\tnobody\n", chromium);
  process(105, "", chromium);
  process(200, status(mine, "200\t2"), "/app/lib/chromium/chromium");
  process(202, status(mine, "202\t1"), "/app/bin/twoconn");
  process(300, status(mine, "300\t5"), "/app/bin/zoom");
  process(301, status(mine, "301\t5"), "/app/bin/zoom");
  process(400, status(other, "400\t7"), chromium);
  process(500, status(mine, "500\t500"), chromium);  // nested, its pid there by chance ours

  struct Case {
    std::int32_t pid;
    const char* binary;
    std::optional<std::int32_t> process;
    const char* what;
  };
  const Case cases[] = {
      {100, "chromium", 100, "ours, under its name"},
      {100, "chromium (deleted)", std::nullopt, "marked replaced, though its file is there"},
      {101, "chromium", std::nullopt, "another user's (only its effective uid is ours)"},
      {102, "chromium", 102, "replaced by an update, reported before it"},
      {102, "chromium (deleted)", 102, "replaced by an update, reported after it"},
      {103, "chromium", std::nullopt, "no executable"},
      {104, "chromium", std::nullopt, "a status that names no uid"},
      {105, "chromium", std::nullopt, "no status"},
      {106, "chromium", std::nullopt, "no such process"},
      {2, "chromium", 200, "a sandbox's process, by its pid there"},
      {1, "twoconn", 202, "a sandbox's pid 1, while ours is another program"},
      {1, "systemd", 1, "ours pid 1"},
      {5, "zoom", std::nullopt, "two sandboxes with that pid and name"},
      {7, "chromium", std::nullopt, "another user's sandbox"},
      {500, "chromium", 500, "a sandbox's process whose pid there is its pid here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reportedProcessOnHost(c.pid, c.binary, dir.path(), me), c.process) << c.what;
  }
  // The process facts read the same status files the same way.
  const ProcProcessInfo proc(dir.path());
  EXPECT_EQ(proc.realUid(100), me);
  EXPECT_EQ(proc.realUid(101), me + 1) << "the real uid, not the effective one";
  EXPECT_EQ(proc.realUid(104), std::nullopt);
  EXPECT_EQ(proc.realUid(105), std::nullopt);
  EXPECT_EQ(proc.status(200).nsPids, (std::vector<std::int32_t>{200, 2}));
  EXPECT_TRUE(proc.status(100).nsPids.empty());
}

}  // namespace
}  // namespace quorbel::platform
