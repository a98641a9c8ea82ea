#include "desktop/shell/single_instance.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "desktop/services/private_temp.h"

namespace quorbel::SingleInstance {

namespace {

int held = -1;

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

std::string Claim::describe() const {
  switch (kind) {
    case Kind::mine: return "mine";
    case Kind::busy: return "busy";
    case Kind::unavailable: break;
  }
  return "unavailable(\"" + reason + "\")";
}

int heldDescriptor() { return held; }

Claim claim(const std::filesystem::path& path, int attempts, const Pause& pause) {
  const int n = attempts < 1 ? 1 : attempts;
  for (int k = 1; k <= n; ++k) {
    // Never through a link: a planted link must not make us create or lock
    // another file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Claim::unavailable(std::string("файл метки не открыть: ") + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      held = fd;
      return Claim::mine();
    }
    const int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK) {
      return Claim::unavailable(std::string("метка не работает: ") + std::strerror(error));
    }
    if (k < n) (pause ? pause : Pause(sleepFor))(0.4);
  }
  return Claim::busy();
}

std::pair<bool, std::string> selfCheck() {
  std::filesystem::path path;
  try {
    path = privateTempFolder() / ("quorbel-singlecheck-" + std::to_string(::getpid()) + ".lock");
  } catch (const std::exception& error) {
    return {false, std::string("singlecheck: ПРОВАЛ — свежую метку взять не удалось: ") +
                       Claim::unavailable(error.what()).describe()};
  }
  std::pair<bool, std::string> result;
  const Claim first = claim(path, 1);
  if (first.kind != Claim::Kind::mine) {
    result = {false,
              "singlecheck: ПРОВАЛ — свежую метку взять не удалось: " + first.describe()};
  } else {
    const int firstFd = held;
    const Claim second = claim(path, 1);
    ::flock(firstFd, LOCK_UN);
    ::close(firstFd);
    held = -1;
    const Claim third = claim(path, 1);
    if (third.kind == Claim::Kind::mine) {
      ::flock(held, LOCK_UN);
      ::close(held);
      held = -1;
    }
    if (third.kind == Claim::Kind::mine && second.kind == Claim::Kind::busy) {
      result = {true,
                "singlecheck: метка работает — занятую вторая копия не берёт, освобождённую берёт"};
    } else {
      result = {false, "singlecheck: ПРОВАЛ — на занятой метке вторая копия получила " +
                           second.describe() + ", на освобождённой " + third.describe()};
    }
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return result;
}

std::string encodeReveal(const std::string& build) {
  return nlohmann::json{{"reveal", build}}.dump();
}

std::string encodeCallback(const std::string& address) {
  return nlohmann::json{{"callback", address}}.dump();
}

std::string encodeAction(const std::string& action) { return nlohmann::json{{"action", action}}.dump(); }

Message decodeMessage(const std::string& bytes) {
  if (bytes.size() > kMaxMessageBytes) return {};
  // The JSON reader takes a NUL byte for the end of its input; a message
  // with one would be whole to it while the listener, reading as the bytes
  // come, has already asked about the part before and reads the rest as the
  // confirmation.
  if (bytes.find('\0') != std::string::npos) return {};
  const auto json = nlohmann::json::parse(bytes, nullptr, false);
  if (!json.is_object() || json.size() != 1) return {};
  if (auto it = json.find("reveal"); it != json.end() && it->is_string()) {
    return {Message::Kind::reveal, it->get<std::string>()};
  }
  if (auto it = json.find("callback"); it != json.end() && it->is_string()) {
    auto address = it->get<std::string>();
    // Only our own scheme's return reaches the sign-in.
    if (address.rfind("quorbel:", 0) != 0) return {};
    return {Message::Kind::callback, std::move(address)};
  }
  if (auto it = json.find("action"); it != json.end() && it->is_string()) {
    const auto action = it->get<std::string>();
    for (const char* known : kEntryActions) {
      if (action == known) return {Message::Kind::action, action};
    }
    return {};
  }
  return {};
}

bool send(const std::filesystem::path& path, const std::string& message, double timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path) || message.size() > kMaxMessageBytes) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  // Not blocking while it connects: the backlog of a copy that stopped
  // accepting fills up, and a blocking connect would then wait for good.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
  std::size_t sent = 0;
  while (ok && sent < message.size()) {
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  bool ended = false;
  if (ok) {
    // The running copy asks for a confirmation once it has the whole
    // message; a copy of an earlier build answers that it took it and
    // closes.
    pollfd wait{fd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (reply.size() < sizeof(kConfirmAsked) - 1) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char got[8];
      const ssize_t n = ::recv(fd, got, sizeof(got), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
        break;
      }
      reply.append(got, static_cast<std::size_t>(n));
    }
  }
  bool taken = false;
  if (ok && reply == kConfirmAsked) {
    // Whatever the time now: the running copy takes the message only if this
    // gets through, and refuses it to us once it gave up waiting.
    const ssize_t n = ::send(fd, kConfirmed, sizeof(kConfirmed) - 1, MSG_NOSIGNAL);
    taken = n == static_cast<ssize_t>(sizeof(kConfirmed) - 1);
    // The running copy closes once the message is on its way to the main
    // loop: waited for a moment, so that a start that ends finds it there.
    // Taken it is either way.
    pollfd closed{fd, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kAnswerSeconds);
    for (char rest[8]; taken;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int ready = ::poll(&closed, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t got = ::recv(fd, rest, sizeof(rest), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
    }
  } else if (ok && ended && reply == kTakenReply) {
    taken = true;
  }
  // Without a question in time this closes unconfirmed, and the message is
  // never acted on. A copy that closed without asking is on its way out.
  ::close(fd);
  return taken;
}

bool askRunningCopyToReveal(const std::string& build, double timeout) {
  return send(socketPath(), encodeReveal(build), timeout);
}

bool handCallbackToRunningCopy(const std::string& address, double timeout) {
  return send(socketPath(), encodeCallback(address), timeout);
}

bool handActionToRunningCopy(const std::string& action, double timeout) {
  return send(socketPath(), encodeAction(action), timeout);
}

void nameHolder() {
  if (held < 0) return;
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(held, 0) != 0) return;
  [[maybe_unused]] const ssize_t written = ::pwrite(held, text.data(), text.size(), 0);
}

std::shared_ptr<void> holdNamed(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
  }
  return std::shared_ptr<void>(nullptr, [fd](void*) {
    // Emptied first: the id of a process that let go names nobody.
    [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
    ::close(fd);
  });
}

namespace {

// The process id the lock file holds; absent when it holds none.
std::optional<std::int32_t> namedInFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[16] = {};
  const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || (*end != '\n' && *end != '\0') || value <= 0 || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Whether process `pid` has the file `facts` describes open.
bool hasOpen(const std::filesystem::path& procRoot, std::int32_t pid, const struct stat& facts) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(procRoot / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat open {};
    if (::stat(it->path().c_str(), &open) == 0 && open.st_dev == facts.st_dev && open.st_ino == facts.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::int32_t> lockHolder(const std::filesystem::path& path, const std::filesystem::path& locksFile,
                                       const std::filesystem::path& procRoot) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
  // A holder that went leaves its id behind: it counts only while that
  // process still has the file open.
  if (const auto named = namedInFile(path); named && hasOpen(procRoot, *named, facts)) return named;
  char wanted[64];
  // As the kernel writes a lock's file: major:minor in hex, the inode in
  // decimal.
  std::snprintf(wanted, sizeof(wanted), "%02x:%02x:%llu", major(facts.st_dev), minor(facts.st_dev),
                static_cast<unsigned long long>(facts.st_ino));
  std::ifstream table(locksFile);
  std::string line;
  while (std::getline(table, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 00:2a:123 0 EOF"; a waiter's line
    // carries "->" after the number and holds nothing.
    std::istringstream fields(line);
    std::string number, type, mode, access, pid, file;
    if (!(fields >> number >> type) || type != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> file) || file != wanted) continue;
    char* end = nullptr;
    const long value = std::strtol(pid.c_str(), &end, 10);
    if (end == pid.c_str() || *end != '\0' || value <= 0) continue;
    return static_cast<std::int32_t>(value);
  }
  return std::nullopt;
}

std::filesystem::path quittingMarkPath(const std::filesystem::path& lockFile) {
  return lockFile.parent_path() / "single.quitting";
}

void markQuitting(const std::filesystem::path& lockFile) {
  const int fd = ::open(quittingMarkPath(lockFile).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = std::to_string(::getpid());
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void clearQuittingMark(const std::filesystem::path& lockFile) {
  ::unlink(quittingMarkPath(lockFile).c_str());
}

std::optional<std::int32_t> quittingMark(const std::filesystem::path& lockFile) {
  const int fd = ::open(quittingMarkPath(lockFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[16] = {};
  const ssize_t n = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0 || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

Beside startBeside(const std::filesystem::path& lockFile, const std::function<bool(double seconds)>& send,
                   double limit, const BesideWaits& waits) {
  const auto steady = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const std::function<double()> now = waits.now ? waits.now : std::function<double()>(steady);
  const Pause pause = waits.pause ? waits.pause : Pause(sleepFor);
  const double deadline = now() + limit;
  Beside found;
  for (;;) {
    // A copy that said it is quitting answers nobody any more: its lock is
    // all there is to wait for.
    if (!found.quitting) {
      const double left = deadline - now();
      if (left > 0 && send(std::min(kAnswerSeconds, left))) {
        found.kind = Beside::Kind::handedOver;
        return found;
      }
    }
    const Claim again = claim(lockFile, 1);
    if (again.kind != Claim::Kind::busy) {
      found.kind = Beside::Kind::claimed;
      found.claim = again;
      return found;
    }
    found.holder = lockHolder(lockFile, waits.locksFile);
    const auto mark = quittingMark(lockFile);
    // The mark counts only when it names the lock's holder: one a copy
    // left before it died says nothing about the copy holding it now. Where
    // the lock table does not show the holder (a file system that keeps its
    // locks elsewhere), a mark whose process still lives is believed.
    const bool quitting = mark && (found.holder ? *mark == *found.holder : ::kill(*mark, 0) == 0);
    if (quitting) found.holder = mark;
    if (quitting && !found.quitting && waits.onQuitting) waits.onQuitting(*mark);
    found.quitting = quitting;
    const double left = deadline - now();
    if (left <= 0) {
      found.kind = Beside::Kind::stuck;
      return found;
    }
    pause(std::min(found.quitting ? 0.1 : 0.4, left));
  }
}

}  // namespace quorbel::SingleInstance
