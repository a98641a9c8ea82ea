#include "platform/audio/server_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace quorbel::platform {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool isFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

std::string pipeWireSocketPath() {
  std::string name = env("PIPEWIRE_REMOTE");
  if (name.empty()) name = "pipewire-0";
  if (name.front() == '/') return name;
  for (const char* folder : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
    const std::string dir = env(folder);
    if (!dir.empty()) return dir + "/" + name;
  }
  return "";
}

std::string pulseSocketPath() {
  const std::string servers = env("PULSE_SERVER");
  if (!servers.empty()) {
    // A list of servers, tried in order; only local sockets have a file.
    std::istringstream list(servers);
    std::string server;
    while (list >> server) {
      if (server.front() == '{') {
        // "{machine-id}address": meant for that machine only.
        const auto close = server.find('}');
        if (close == std::string::npos) continue;
        server = server.substr(close + 1);
      }
      if (server.rfind("unix:", 0) == 0) return server.substr(5);
      if (!server.empty() && server.front() == '/') return server;
    }
    return "";
  }
  if (const std::string dir = env("PULSE_RUNTIME_PATH"); !dir.empty()) return dir + "/native";
  if (const std::string dir = env("XDG_RUNTIME_DIR"); !dir.empty()) return dir + "/pulse/native";
  return "";
}

SocketWatch::SocketWatch(std::vector<std::string> paths, std::function<void()> appeared)
    : appeared_(std::move(appeared)) {
  for (std::string& path : paths) {
    if (path.empty() || path.front() != '/') continue;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    Target target;
    target.folder = parentOf(path);
    target.name = path.substr(path.find_last_of('/') + 1);
    target.path = std::move(path);
    targets_.push_back(std::move(target));
  }
  if (targets_.empty()) return;
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotify_ < 0 || wake_ < 0) return;
  for (Target& target : targets_) arm(target);
  thread_ = std::thread([this] { run(); });
}

SocketWatch::~SocketWatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof(one));
    thread_.join();
  }
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
}

bool SocketWatch::arm(Target& target) {
  // Watches on folders passed by are left in place: they cost a wake-up
  // now and then, and one shared by two targets must not be taken from the
  // other.
  std::string folder = target.folder;
  while (!isFolder(folder) && folder != "/") folder = parentOf(folder);
  const bool wasInFolder = target.inFolder;
  target.watch = ::inotify_add_watch(inotify_, folder.c_str(), kFolderEvents);
  target.inFolder = target.watch >= 0 && folder == target.folder;
  // Created between the folder's creation and the watch on it.
  return target.inFolder && !wasInFolder && exists(target.path);
}

void SocketWatch::run() {
  alignas(inotify_event) std::array<char, 4096> buffer{};
  std::array<pollfd, 2> fds{pollfd{inotify_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    bool appeared = false;
    bool rearm = false;
    for (;;) {
      const ssize_t got = ::read(inotify_, buffer.data(), buffer.size());
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          appeared = rearm = true;
          continue;
        }
        const std::string name = event->len > 0 ? event->name : "";
        for (const Target& target : targets_) {
          if (event->wd != target.watch) continue;
          if (target.inFolder && name == target.name &&
              (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
            appeared = true;
          } else {
            // A folder on the way was made, or the watched one went away.
            rearm = true;
          }
        }
      }
    }
    if (rearm) {
      for (Target& target : targets_) {
        if (!target.inFolder || !isFolder(target.folder)) target.inFolder = false;
        if (arm(target)) appeared = true;
      }
    }
    if (appeared && appeared_) appeared_();
  }
}

}  // namespace quorbel::platform
