// The lock holder's socket before its loop runs.
#include <cerrno>
#include <chrono>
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
  int wake[2] = {-1, -1};
  std::mutex mutex;
  std::vector<Message> taken;
  std::thread thread;
};

namespace {

// How long a connection may take to say what it wants.
constexpr int kEarlyReadLimitMs = 2000;

// One message from a connection of this user's, answered once taken.
std::optional<Message> takeEarlyMessage(int peer) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.uid != ::getuid()) {
    return std::nullopt;
  }
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEarlyReadLimitMs);
  bool ended = false;
  for (;;) {
    const Message message = decodeMessage(bytes);
    if (message.kind != Message::Kind::invalid) {
      [[maybe_unused]] const ssize_t sent = ::send(peer, kTakenReply, sizeof(kTakenReply) - 1, MSG_NOSIGNAL);
      return message;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (ended || left.count() <= 0 || bytes.size() > kMaxMessageBytes) return std::nullopt;
    pollfd wait{peer, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t n = ::recv(peer, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      continue;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

void serveEarly(EarlyListener::State* state);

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
  if (::pipe2(state->wake, O_CLOEXEC) != 0) {
    const bool failed = fail("pipe");
    ::close(state->fd);
    return failed;
  }
  state->thread = std::thread(serveEarly, state.get());
  state_ = std::move(state);
  return true;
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

namespace {

void serveEarly(EarlyListener::State* state) {
  for (;;) {
    pollfd ready[2] = {{state->fd, POLLIN, 0}, {state->wake[0], POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[1].revents != 0) return;
    const int peer = ::accept4(state->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    auto message = takeEarlyMessage(peer);
    ::close(peer);
    if (!message) continue;
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->taken.push_back(std::move(*message));
  }
}

}  // namespace

}  // namespace quorbel::SingleInstance
