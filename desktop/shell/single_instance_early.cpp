// The lock holder's socket, served on a thread of its own for the copy's
// whole life: a main loop that is busy (its first turn, a slow desktop
// service) still answers a later start at once.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "desktop/shell/single_instance.h"

namespace quorbel::SingleInstance {

struct EarlyListener::State {
  int fd = -1;
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
  int wake[2] = {-1, -1};
  std::mutex mutex;
  std::vector<Message> taken;
  std::function<void(Message)> sink;
  std::thread thread;
};

namespace {

// How long a connection may take to say what it wants.
constexpr int kEarlyReadLimitMs = 2000;
// How long the sender has to confirm once asked. Longer than any sender
// waits for the question: a sender past its own limit has closed already,
// and one that confirms late is refused by the kernel, never taken unasked.
constexpr int kConfirmLimitMs = static_cast<int>(kAnswerSeconds * 2000);

using Clock = std::chrono::steady_clock;

// Waits until `peer` has something to read, the listener is stopped, or the
// deadline passes; true only in the first case.
bool readable(int peer, int wake, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready[2] = {{peer, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(ready, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ready[1].revents != 0) return false;
    return true;
  }
}

// The bytes after a message, without the blanks the message may end with.
std::string confirmation(const std::string& bytes) {
  const auto first = bytes.find_first_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : bytes.substr(first);
}

// Whether the bytes that follow the message are the sender's confirmation.
// Once this returns false the sender can no longer confirm: its later write
// fails, so it never believes a message was taken that was not.
bool confirmed(int peer, int wake) {
  constexpr std::size_t kLength = sizeof(kConfirmed) - 1;
  std::string bytes;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kConfirmLimitMs);
  while (confirmation(bytes).size() < kLength && bytes.size() <= kMaxMessageBytes &&
         readable(peer, wake, deadline)) {
    char chunk[64];
    const ssize_t n = ::recv(peer, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;  // gone without confirming
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  if (confirmation(bytes).size() < kLength) {
    // Closed for reading first, so that a confirmation is either in the
    // queue now or refused to its sender; then what came meanwhile is read.
    ::shutdown(peer, SHUT_RD);
    for (;;) {
      char chunk[64];
      const ssize_t n = ::recv(peer, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
  }
  return confirmation(bytes) == kConfirmed;
}

// One message from a connection of this user's: asked to confirm once it is
// whole, and taken only when the sender confirms.
std::optional<Message> takeMessage(int peer, int wake) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.uid != ::getuid()) {
    std::fprintf(stderr, "single: чужой собеседник на сокете отвергнут\n");
    return std::nullopt;
  }
  std::string bytes;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kEarlyReadLimitMs);
  for (;;) {
    const Message message = decodeMessage(bytes);
    if (message.kind != Message::Kind::invalid) {
      const ssize_t sent = ::send(peer, kConfirmAsked, sizeof(kConfirmAsked) - 1, MSG_NOSIGNAL);
      if (sent != static_cast<ssize_t>(sizeof(kConfirmAsked) - 1)) return std::nullopt;
      if (!confirmed(peer, wake)) return std::nullopt;
      return message;
    }
    if (bytes.size() > kMaxMessageBytes) {
      std::fprintf(stderr, "single: слишком длинное сообщение на сокете отброшено\n");
      return std::nullopt;
    }
    if (!readable(peer, wake, deadline)) return std::nullopt;
    char chunk[512];
    const ssize_t n = ::recv(peer, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (!bytes.empty()) std::fprintf(stderr, "single: непонятное сообщение на сокете отброшено\n");
      return std::nullopt;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

void serve(EarlyListener::State* state) {
  for (;;) {
    pollfd ready[2] = {{state->fd, POLLIN, 0}, {state->wake[0], POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[1].revents != 0) return;
    const int peer = ::accept4(state->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    auto message = takeMessage(peer, state->wake[0]);
    if (message) {
      // Handed on before the connection closes: the sender has been told.
      const std::lock_guard<std::mutex> lock(state->mutex);
      if (state->sink) {
        state->sink(std::move(*message));
      } else {
        state->taken.push_back(std::move(*message));
      }
    }
    ::close(peer);
  }
}

}  // namespace

EarlyListener::EarlyListener() = default;

EarlyListener::~EarlyListener() {
  const int fd = stop().first;
  if (fd >= 0) ::close(fd);
}

bool EarlyListener::listen(const std::filesystem::path& path, std::string* why) {
  const auto fail = [why](const char* what) {
    if (why != nullptr) *why = std::string(what) + ": " + std::strerror(errno);
    return false;
  };
  if (state_) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return fail("путь сокета");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  auto state = std::make_unique<State>();
  state->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (state->fd < 0) return fail("socket");
  ::unlink(text.c_str());
  if (::bind(state->fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(text.c_str(), 0600) != 0 || ::listen(state->fd, 16) != 0) {
    const bool failed = fail("bind");
    ::close(state->fd);
    return failed;
  }
  struct stat made {};
  if (::stat(text.c_str(), &made) == 0) {
    state->path = path;
    state->device = made.st_dev;
    state->inode = made.st_ino;
  }
  if (::pipe2(state->wake, O_CLOEXEC) != 0) {
    const bool failed = fail("pipe");
    ::close(state->fd);
    return failed;
  }
  state->thread = std::thread(serve, state.get());
  state_ = std::move(state);
  return true;
}

bool EarlyListener::listening() const { return state_ != nullptr; }

void EarlyListener::removeSocketFile() {
  if (!state_ || state_->path.empty()) return;
  struct stat now {};
  if (::stat(state_->path.c_str(), &now) == 0 && now.st_dev == state_->device && now.st_ino == state_->inode) {
    ::unlink(state_->path.c_str());
  }
  state_->path.clear();
}

std::vector<Message> EarlyListener::handTo(std::function<void(Message)> sink) {
  if (!state_) return {};
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->sink = std::move(sink);
  return std::exchange(state_->taken, {});
}

std::pair<int, std::vector<Message>> EarlyListener::stop() {
  if (!state_) return {-1, {}};
  [[maybe_unused]] const ssize_t woken = ::write(state_->wake[1], "x", 1);
  state_->thread.join();
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
  auto out = std::make_pair(state_->fd, std::move(state_->taken));
  state_.reset();
  return out;
}

}  // namespace quorbel::SingleInstance
