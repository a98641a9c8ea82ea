// Any process of the user may connect to the running copy's socket and write
// anything. Each input is one connection: the first byte says how the rest
// is cut into writes, the rest is what the peer writes before it confirms
// (a whole message) and closes its side. The running copy hands a
// connection on at most once, exactly as the message decoder reads the
// whole of it, never for more than the size limit, and whatever it hands on
// encodes back to itself.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "desktop/capture/recordings_store.h"
#include "desktop/shell/single_instance.h"

using namespace quorbel;
using SingleInstance::Message;

// The socket's folder is chosen here; the application's own folders are
// never asked for.
std::filesystem::path RecordingsStore::supportRoot() { std::abort(); }
bool quorbel::ensurePrivateFolder(const std::filesystem::path&) { std::abort(); }

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Heard {
  Message::Kind kind;
  std::string value;
};

struct Fixture {
  std::filesystem::path folder;
  std::filesystem::path socket;
  std::vector<Heard> heard;
  std::unique_ptr<QCoreApplication> app;
  std::unique_ptr<SingleInstance::Listener> listener;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    static int argc = 1;
    static char name[] = "single_instance_fuzz";
    static char* argv[] = {name, nullptr};
    made->app = std::make_unique<QCoreApplication>(argc, argv);
    std::string folder = "/tmp/single-fuzz-XXXXXX";
    check(::mkdtemp(folder.data()) != nullptr);
    made->folder = folder;
    made->socket = made->folder / "single.sock";
    made->listener = std::make_unique<SingleInstance::Listener>(
        [made](const std::string& build) { made->heard.push_back({Message::Kind::reveal, build}); },
        [made](const std::string& address) { made->heard.push_back({Message::Kind::callback, address}); });
    made->listener->setActionHandler(
        [made](const std::string& action) { made->heard.push_back({Message::Kind::action, action}); });
    check(made->listener->listen(made->socket));
    std::atexit([] { std::filesystem::remove_all(fixture().folder); });
    return made;
  }();
  return *f;
}

void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); }

// Writes `bytes` as a peer would, in writes of `chunk` bytes with the
// listener running between them, then closes the sending side and waits
// until the listener has closed the connection.
// Returns whether the conversation took so long (a starved machine) that the
// listener's own read limit may have ended it first.
bool converse(const std::filesystem::path& path, const std::string& bytes, std::size_t chunk) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  check(fd >= 0);
  check(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(60);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, std::min(chunk, bytes.size() - sent), MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::size_t>(n);
    // The listener may stop reading and close once a message is too long.
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pump();
    check(std::chrono::steady_clock::now() < deadline);
  }
  // A whole message is asked for its confirmation, and confirmed as the
  // application's sender does; anything else ends with the sending side.
  if (SingleInstance::decodeMessage(bytes).kind != Message::Kind::invalid) {
    std::string asked;
    while (asked.size() < std::strlen(SingleInstance::kConfirmAsked)) {
      pump();
      char got[8];
      const ssize_t n = ::recv(fd, got, sizeof got, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) asked.append(got, static_cast<std::size_t>(n));
      check(std::chrono::steady_clock::now() < deadline);
    }
    if (asked == SingleInstance::kConfirmAsked) {
      ::send(fd, SingleInstance::kConfirmed, std::strlen(SingleInstance::kConfirmed), MSG_NOSIGNAL);
    }
  }
  ::shutdown(fd, SHUT_WR);
  for (;;) {
    pump();
    char ignored[64];
    const ssize_t n = ::recv(fd, ignored, sizeof ignored, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    // Every connection is answered by a close well before the listener's
    // own read limit.
    check(std::chrono::steady_clock::now() < deadline);
  }
  ::close(fd);
  // What the listener's thread took reaches the handlers through the loop.
  QCoreApplication::sendPostedEvents();
  return std::chrono::steady_clock::now() - start > std::chrono::seconds(4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  // At most 64 writes, so that a long message costs no more than a few.
  const std::size_t chunk = data[0] < 128 ? SIZE_MAX
                                          : std::max(std::size_t{1} + (data[0] - 128u) * 97u, bytes.size() / 64 + 1);
  f.heard.clear();
  bool slow = converse(f.socket, bytes, chunk);

  const Message expected = SingleInstance::decodeMessage(bytes);
  check(f.heard.size() <= 1);
  if (bytes.size() > SingleInstance::kMaxMessageBytes || expected.kind == Message::Kind::invalid) {
    check(f.heard.empty());
    return 0;
  }
  // A peer slower than the listener's read limit is dropped unanswered; on a
  // starved machine the same conversation is tried again, and only one that
  // is never quick enough may stay unanswered.
  for (int again = 0; slow && f.heard.empty() && again < 3; ++again) slow = converse(f.socket, bytes, chunk);
  if (slow && f.heard.empty()) return 0;
  check(f.heard.size() == 1);
  check(f.heard[0].kind == expected.kind && f.heard[0].value == expected.value);
  const std::string again = expected.kind == Message::Kind::reveal     ? SingleInstance::encodeReveal(expected.value)
                           : expected.kind == Message::Kind::callback ? SingleInstance::encodeCallback(expected.value)
                                                                      : SingleInstance::encodeAction(expected.value);
  const Message back = SingleInstance::decodeMessage(again);
  check(back.kind == expected.kind && back.value == expected.value);
  return 0;
}
