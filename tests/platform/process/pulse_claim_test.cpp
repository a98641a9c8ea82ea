// Two sandboxed clients of one name beside a real PulseAudio server that
// listens on a second socket file and a TCP port as well as its own file:
// whichever way a client reached it, it is connected to it.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process_claim.h"
#include "tests/support/pid_namespace.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

namespace fs = std::filesystem;

// A TCP socket of ours listening on a port of loopback the system chose.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// How many clients of that program the server lists (the one the
// environment names, or the one at `server`).
int clientsNamed(const std::string& name, const std::string& server = "") {
  std::string listing;
  std::vector<std::string> argv{"pactl"};
  if (!server.empty()) argv.push_back("--server=" + server);
  argv.insert(argv.end(), {"list", "clients"});
  if (test::runCommand(argv, &listing) != 0) return -1;
  const std::string line = "application.process.binary = \"" + name + "\"";
  int count = 0;
  for (auto at = listing.find(line); at != std::string::npos; at = listing.find(line, at + 1)) {
    ++count;
  }
  return count;
}

TEST(SelfReportedProcess, OfTwoSandboxesOfOneNameTheOneConnectedToAnySocketOfTheServerIsIt) {
  test::TempDir dir;
  test::PulseDaemon pulse(dir / "pulse");
  if (!pulse.ready()) GTEST_SKIP() << "no PulseAudio server could start: " << pulse.failure();
  const std::string file = (dir / "pulse" / "xdg" / "native").string();
  const std::string second = (dir / "second-native").string();
  // A port nobody holds: ours, let go of just before the server takes it.
  int pulsePort = 0;
  {
    const Listener probe;
    pulsePort = probe.port;
  }
  ASSERT_GT(pulsePort, 0);
  ASSERT_EQ(test::runCommand({"pactl", "load-module", "module-native-protocol-unix",
                              "socket=" + second, "auth-anonymous=1"}),
            0);
  ASSERT_EQ(test::runCommand({"pactl", "load-module", "module-native-protocol-tcp",
                              "port=" + std::to_string(pulsePort), "listen=127.0.0.1",
                              "auth-anonymous=1"}),
            0);
  // Another server on loopback that never answers: its client holds a
  // connection, waiting for the server's greeting.
  const Listener silent;
  ASSERT_GT(silent.port, 0);
  const std::string viaTcp = "tcp:127.0.0.1:" + std::to_string(pulsePort);
  const std::string viaFile = "unix:" + file;
  const std::string viaSecond = "unix:" + second;
  const std::string elsewhere = "tcp:127.0.0.1:" + std::to_string(silent.port);

  const std::string name = "callapp-" + std::to_string(::getpid());
  fs::copy_file("/usr/bin/pactl", dir / name);

  struct Case {
    const char* what;
    std::string first;
    std::string second;
    ClaimVerdict verdict;
    int connected;
    bool firstTaken;
  };
  const Case cases[] = {
      {"one over TCP, the other through the socket file", viaTcp, viaFile,
       ClaimVerdict::severalConnected, 2, false},
      {"one over TCP, the other through the second socket file", viaTcp, viaSecond,
       ClaimVerdict::severalConnected, 2, false},
      {"one over TCP, the other to another server", viaTcp, elsewhere, ClaimVerdict::taken, 1,
       true},
      {"one through the second socket file, the other to another server", viaSecond, elsewhere,
       ClaimVerdict::taken, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<test::ChildProgram>> sandboxes;
    std::vector<pid_t> hosts;
    int toPulse = 0;
    for (const std::string& server : {c.first, c.second}) {
      std::vector<std::string> argv = test::pidNamespaceWrapper();
      argv.insert(argv.end(), {(dir / name).string(), "--server=" + server, "subscribe"});
      sandboxes.push_back(std::make_unique<test::ChildProgram>(argv));
      const auto host = test::programInPidNamespace(sandboxes.back()->pid());
      if (!host) GTEST_SKIP() << test::kNoPidNamespace;
      hosts.push_back(*host);
      toPulse += server == elsewhere ? 0 : 1;
    }
    // Each is connected once the server lists it, or once the other server
    // could take its connection; all by one deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int accepted = -1;
    if (toPulse < 2) {
      pollfd waiting{silent.fd, POLLIN, 0};
      ASSERT_EQ(::poll(&waiting, 1, 10000), 1) << "the client never reached the other server";
      accepted = ::accept4(silent.fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    while (clientsNamed(name) != toPulse && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(clientsNamed(name), toPulse) << "the clients did not all reach the server";

    const ClaimFinding found = findReportedProcess(1, name, file);
    EXPECT_EQ(found.verdict, c.verdict);
    EXPECT_EQ(found.candidates, 2);
    EXPECT_EQ(found.connected, c.connected);
    EXPECT_EQ(found.process, c.firstTaken ? std::optional(hosts.front()) : std::nullopt);
    // The wrapper waits for its program and lets a stop pass: the program
    // ends first.
    for (const pid_t host : hosts) ::kill(host, SIGKILL);
    sandboxes.clear();
    if (accepted >= 0) ::close(accepted);
    // The next case counts its own clients only.
    while (clientsNamed(name) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// Whether a unix socket of that name is in the process's network namespace.
bool namespaceShows(pid_t pid, const std::string& name) {
  std::ifstream listing("/proc/" + std::to_string(pid) + "/net/unix");
  std::string line;
  while (std::getline(listing, line)) {
    if (line.size() > name.size() && line.ends_with(" " + name)) return true;
  }
  return false;
}

// A server started on demand by the user's service manager (socket
// activation, as Debian installs pulseaudio.socket): the manager holds the
// server's socket too, beside listeners of its own for other services. A
// sandbox of the same name in a network namespace of its own that is
// connected to one of those others is not connected to the sound server.
TEST(SelfReportedProcess, ASocketActivatedServerIsNotTakenForItsManagersOtherSockets) {
  if (test::runCommand({"sh", "-c", "command -v pulseaudio >/dev/null"}) != 0) {
    GTEST_SKIP() << "pulseaudio is not installed";
  }
  test::TempDir dir;
  const fs::path run = dir / "run";
  fs::create_directories(run / "home");
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  // The manager's other sockets lie outside the server's runtime folder,
  // where it would take a "bus" for its session bus.
  fs::create_directories(dir / "manager");
  const std::string native = (run / "native").string();
  const std::string bus = (dir / "manager" / "bus").string();
  const std::string agent = (dir / "manager" / "agent").string();
  test::writeFile(run / "server.pa", "load-module module-native-protocol-unix socket=" + native +
                                         " auth-anonymous=1\n"
                                         "load-module module-null-sink sink_name=test-speaker\n");
  test::ChildProgram manager({QUORBEL_SOCKET_MANAGER, native, bus, agent, "--", "env",
                              "HOME=" + (run / "home").string(),
                              "XDG_RUNTIME_DIR=" + run.string(),
                              "XDG_CONFIG_HOME=" + (run / "home").string(),
                              "XDG_STATE_HOME=" + (run / "home").string(),
                              "PULSE_RUNTIME_PATH=" + run.string(), "DBUS_SESSION_BUS_ADDRESS=",
                              "pulseaudio", "-n", "-F", (run / "server.pa").string(),
                              "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                              "--realtime=no", "--high-priority=no",
                              "--log-target=file:" + (run / "pulseaudio.log").string()});
  const std::string viaNative = "unix:" + native;
  const auto upBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (test::runCommand({"pactl", "--server=" + viaNative, "info"}) != 0 &&
         std::chrono::steady_clock::now() < upBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(test::runCommand({"pactl", "--server=" + viaNative, "info"}), 0)
      << "the server started on demand did not answer within 20 s";

  const std::string name = "callapp-" + std::to_string(::getpid());
  fs::copy_file("/usr/bin/pactl", dir / name);
  struct Case {
    const char* what;
    std::string second;  // where the sandbox in its own network namespace connects
    ClaimVerdict verdict;
    int connected;
  };
  const Case cases[] = {
      {"the other connected to another socket of the manager's", "unix:" + bus,
       ClaimVerdict::taken, 1},
      // Its connection is made in its own namespace, where the kernel's
      // listing we read does not reach: it may be connected.
      {"the other connected to the sound server", viaNative, ClaimVerdict::unprovable, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<test::ChildProgram>> sandboxes;
    std::vector<pid_t> hosts;
    const std::pair<std::string, bool> ways[] = {{viaNative, false}, {c.second, true}};
    for (const auto& [server, ownNetwork] : ways) {
      std::vector<std::string> argv = test::pidNamespaceWrapper(ownNetwork);
      argv.insert(argv.end(), {(dir / name).string(), "--server=" + server, "subscribe"});
      sandboxes.push_back(std::make_unique<test::ChildProgram>(argv));
      const auto host = test::programInPidNamespace(sandboxes.back()->pid());
      if (!host) GTEST_SKIP() << test::kNoPidNamespace;
      hosts.push_back(*host);
    }
    // Both connected: the server lists its own, and the other's namespace
    // shows the far end of its connection; all by one deadline.
    const int toServer = c.second == viaNative ? 2 : 1;
    const std::string farEnd = c.second.substr(5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((clientsNamed(name, viaNative) != toServer || !namespaceShows(hosts[1], farEnd)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(clientsNamed(name, viaNative), toServer) << "the clients did not reach the server";
    ASSERT_TRUE(namespaceShows(hosts[1], farEnd))
        << "the sandbox's namespace never showed its connection to " << farEnd;

    const ClaimFinding found = findReportedProcess(1, name, native);
    EXPECT_EQ(found.verdict, c.verdict);
    EXPECT_EQ(found.candidates, 2);
    EXPECT_EQ(found.connected, c.connected);
    EXPECT_EQ(found.process,
              c.verdict == ClaimVerdict::taken ? std::optional(hosts.front()) : std::nullopt);
    for (const pid_t host : hosts) ::kill(host, SIGKILL);
    sandboxes.clear();
    while (clientsNamed(name, viaNative) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace
}  // namespace quorbel::platform
