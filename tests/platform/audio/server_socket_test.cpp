// Where the audio servers' sockets are, and the watch that wakes when one
// appears: real sockets bound in a temporary folder.
#include "platform/audio/server_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

using test::ScopedEnv;
namespace fs = std::filesystem;

TEST(ServerSocketPath, FollowsTheEnvironmentAsTheClientLibrariesDo) {
  struct Case {
    const char* label;
    const char* pipewireRemote;
    const char* pipewireRuntime;
    const char* pulseServer;
    const char* pulseRuntime;
    const char* xdgRuntime;
    const char* pipewire;
    const char* pulse;
  };
  const Case cases[] = {
      {"a login's runtime folder", nullptr, nullptr, nullptr, nullptr, "/run/user/1000",
       "/run/user/1000/pipewire-0", "/run/user/1000/pulse/native"},
      {"the servers' own folders", nullptr, "/srv/pw", nullptr, "/srv/pulse", "/run/user/1000",
       "/srv/pw/pipewire-0", "/srv/pulse/native"},
      {"named sockets", "pipewire-1", nullptr, "unix:/tmp/p/native", nullptr, "/run/user/7",
       "/run/user/7/pipewire-1", "/tmp/p/native"},
      {"absolute remote, a list of servers", "/x/pw-sock", nullptr,
       "tcp:host:4713 {abc}unix:/y/native /z/native", nullptr, "/run/user/7", "/x/pw-sock",
       "/y/native"},
      {"a network server only", nullptr, nullptr, "tcp:host:4713", nullptr, "/run/user/7",
       "/run/user/7/pipewire-0", ""},
      {"no folder at all", nullptr, nullptr, nullptr, nullptr, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    ScopedEnv remote("PIPEWIRE_REMOTE", value(c.pipewireRemote));
    ScopedEnv runtime("PIPEWIRE_RUNTIME_DIR", value(c.pipewireRuntime));
    ScopedEnv server("PULSE_SERVER", value(c.pulseServer));
    ScopedEnv pulseRuntime("PULSE_RUNTIME_PATH", value(c.pulseRuntime));
    ScopedEnv xdg("XDG_RUNTIME_DIR", value(c.xdgRuntime));
    ScopedEnv profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(pipeWireSocketPath(), c.pipewire);
    EXPECT_EQ(pulseSocketPath(), c.pulse);
  }
}

// A server's listening socket at `path`, as a starting daemon makes it.
class BoundSocket {
 public:
  explicit BoundSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
          ::listen(fd_, 4) == 0;
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Counts the watch's wake-ups; a test waits for them in real time, as they
// come from the kernel.
struct WatchWakes {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  void wake() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool reach(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
  }
};

// A server that starts binds its socket: in a folder that is there, in
// folders a login makes only later, and in place of a dead server's.
TEST(SocketWatch, WakesWhenAServerBindsItsSocket) {
  struct Case {
    const char* label;
    const char* socket;  // under the temporary folder
    bool folderLater;    // the socket's folders are made after the watch starts
    bool leftBehind;     // a dead server's socket is there at the start
  };
  const Case cases[] = {
      {"the runtime folder is there", "run/pipewire-0", false, false},
      {"the folders are made later", "run/user/pipewire-0", true, false},
      {"a dead server's socket replaced", "run/pipewire-0", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    const fs::path socket = dir / c.socket;
    if (!c.folderLater) fs::create_directories(socket.parent_path());
    std::optional<BoundSocket> dead;
    if (c.leftBehind) dead.emplace(socket);
    WatchWakes wakes;
    {
      // The other server's socket, never made: watched all along.
      SocketWatch watch({(dir / "elsewhere/pulse/native").string(), socket.string()},
                        [&] { wakes.wake(); });
      if (c.folderLater) fs::create_directories(socket.parent_path());
      // Its lock file comes first, as PipeWire's does.
      test::writeFile(socket.string() + ".lock", "");
      if (c.leftBehind) {
        dead.reset();
        fs::remove(socket);
      }
      BoundSocket server(socket);
      ASSERT_TRUE(server.ok());
      EXPECT_TRUE(wakes.reach(1)) << "no wake-up for the socket";
    }
  }
}

}  // namespace
}  // namespace quorbel::platform
