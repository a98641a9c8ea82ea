// Which of two sandboxed processes of one name is connected to a local
// server, from a /proc staged as the kernel would show it: the server's
// sockets of every kind, and the kernel's own numbers for its socket file.
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process_claim.h"
#include "platform/process/server_connections.h"
#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kServer = 50;
constexpr std::int32_t kFirst = 300;   // connected through the socket file
constexpr std::int32_t kSecond = 301;  // connected as each case says
constexpr const char* kFile = "/run/user/1000/pulse/native";
constexpr const char* kSecondFile = "/tmp/second-native";

// net/tcp and net/tcp6 lines: sl, local, remote, state, queues, timer,
// retransmits, uid, timeout, inode, and the rest the kernel writes.
std::string tcpLine(const std::string& local, const std::string& remote, const char* state,
                    int inode) {
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + std::to_string(inode) +
         " 1 0000000000000000 20 4 30 10 -1\n";
}
const std::string kTcpHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";
constexpr const char* kAny6 = "00000000000000000000000000000000:1269";
constexpr const char* kMapped6 = "0000000000000000FFFF00000100007F";

struct Case {
  const char* what;
  std::uint32_t kernelDevice;        // the device the kernel reports the file under
  std::vector<UnixSocket> second;    // the second process's unix sockets beyond its pair
  std::string serverTcp;             // the server's namespace's net/tcp body
  std::string serverTcp6;            // and net/tcp6
  bool serverFilesReadable;
  ClaimVerdict verdict;
  int connected;
};

TEST(ServerConnections, AProcessConnectedOverAnySocketTheServerListensOnIsConnected) {
  const uid_t me = ::getuid();
  const SocketFile file{makedev(0, 45), 77};
  const std::uint32_t same = kernelDeviceNumber(file.device);
  // A btrfs subvolume: stat() shows its own device, the kernel its file
  // system's.
  const std::uint32_t subvolume = kernelDeviceNumber(makedev(0, 33));
  const std::string tcp4 = tcpLine("0100007F:1269", "00000000:0000", "0A", 9400) +
                           tcpLine("0100007F:1269", "0100007F:D431", "01", 9401) +
                           tcpLine("0100007F:D431", "0100007F:1269", "01", 9402);
  // A server on port 8080 that is not ours, which the second talks to.
  const std::string elsewhere = tcpLine("0100007F:1F90", "00000000:0000", "0A", 9500) +
                                tcpLine("0100007F:1F90", "0100007F:D431", "01", 9501) +
                                tcpLine("0100007F:D431", "0100007F:1F90", "01", 9402);
  const std::string mapped6 =
      tcpLine(kAny6, "00000000000000000000000000000000:0000", "0A", 9400) +
      tcpLine(std::string(kMapped6) + ":1269", std::string(kMapped6) + ":D431", "01", 9401);
  const std::string mapped4 = tcpLine("0100007F:D431", "0100007F:1269", "01", 9402);
  UnixSocket throughSecondFile{9200, 9011};
  UnixSocket notYetAccepted{9200, 0};

  using V = ClaimVerdict;
  const Case cases[] = {
      {"the other holds only its own pair", same, {}, "", "", true, V::taken, 1},
      {"the kernel keeps the file under another device than stat shows", subvolume, {}, "", "",
       true, V::unprovable, 0},
      {"the server's files cannot be read", same, {}, "", "", false, V::unprovable, 0},
      {"the other connected over TCP", same, {}, tcp4, "", true, V::severalConnected, 2},
      {"the other connected to another server over TCP", same, {}, elsewhere, "", true, V::taken,
       1},
      {"the other connected over IPv4 to a listener on both families", same, {}, mapped4, mapped6,
       true, V::severalConnected, 2},
      {"the other connected through the server's second socket file", same, {throughSecondFile},
       "", "", true, V::severalConnected, 2},
      {"the other waiting to be accepted there", same, {notYetAccepted}, "", "", true,
       V::severalConnected, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path root = dir.path();
    auto process = [&](std::int32_t pid, const std::vector<std::uint64_t>& sockets,
                       const std::string& exe = "/app/bin/zoom") {
      const fs::path p = root / std::to_string(pid);
      fs::create_directories(p / "fd");
      fs::create_directories(p / "ns");
      fs::create_symlink("/proc/self/ns/net", p / "ns" / "net");
      test::writeFile(p / "status", "Name:\tzoom\nUid:\t" + std::to_string(me) + "\t" +
                                        std::to_string(me) + "\t0\t0\nNSpid:\t" +
                                        std::to_string(pid) + "\t5\n");
      fs::create_symlink(exe, p / "exe");
      int fd = 3;
      for (const std::uint64_t s : sockets) {
        fs::create_symlink("socket:[" + std::to_string(s) + "]", p / "fd" / std::to_string(fd++));
      }
    };
    // The server: its two listeners, the end it accepted from the first,
    // the one from the second through its second file, its TCP ones.
    std::vector<std::uint64_t> serverSockets{9000, 9001, 9010, 9011, 9400, 9401};
    process(kServer, c.serverFilesReadable ? serverSockets : std::vector<std::uint64_t>{},
            "/usr/bin/pulseaudio");
    if (!c.serverFilesReadable) fs::remove(root / std::to_string(kServer) / "fd");
    fs::create_directories(root / std::to_string(kServer) / "net");
    test::writeFile(root / std::to_string(kServer) / "net" / "tcp", kTcpHeading + c.serverTcp);
    if (!c.serverTcp6.empty()) {
      test::writeFile(root / std::to_string(kServer) / "net" / "tcp6", kTcpHeading + c.serverTcp6);
    }
    process(kFirst, {9100});
    process(kSecond, {9200, 9201, 9202, 9402});
    // Whose network namespace is ours.
    fs::create_directories(root / std::to_string(::getpid()) / "ns");
    fs::create_symlink("/proc/self/ns/net", root / std::to_string(::getpid()) / "ns" / "net");

    auto bound = [](std::uint64_t inode, std::uint64_t peer, bool listening, std::uint32_t device,
                    std::uint32_t fileInode, const char* name) {
      UnixSocket s{inode, peer, listening, true, fileInode, device, name};
      return s;
    };
    std::vector<UnixSocket> kernel{
        bound(9000, 0, true, c.kernelDevice, 77, kFile),
        bound(9001, 9100, false, c.kernelDevice, 77, kFile),
        {9100, 9001},
        bound(9010, 0, true, same, 78, kSecondFile),
        {9201, 9202},
        {9202, 9201},
    };
    for (UnixSocket s : c.second) {
      if (s.peer == 9011) kernel.push_back(bound(9011, 9200, false, same, 78, kSecondFile));
      if (s.peer == 0) kernel[3].waiting.push_back(9200);
      kernel.push_back(s);
    }

    const ClaimFinding found = findReportedProcess(
        5, "zoom", [&] { return serverConnections(file, kernel, root); }, root, me);
    EXPECT_EQ(found.verdict, c.verdict);
    EXPECT_EQ(found.candidates, 2);
    EXPECT_EQ(found.connected, c.connected);
    EXPECT_EQ(found.process, c.verdict == V::taken ? std::optional(kFirst) : std::nullopt);
  }
}

}  // namespace
}  // namespace quorbel::platform
