#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

class QLocalServer;

namespace quorbel {

// One copy of the tray application per user: an advisory lock the first
// copy holds for its whole life, and a private local socket through which a
// later start asks the running copy to show its icon again or hands it a
// sign-in's return address.
namespace SingleInstance {

struct Claim {
  enum class Kind { unavailable, mine, busy };
  Kind kind = Kind::unavailable;
  std::string reason;  // with unavailable

  static Claim mine() { return {Kind::mine, {}}; }
  static Claim busy() { return {Kind::busy, {}}; }
  static Claim unavailable(std::string why) { return {Kind::unavailable, std::move(why)}; }
  bool operator==(const Claim&) const = default;
  // "mine", "busy" or unavailable("<reason>").
  std::string describe() const;
};

// How a claim waits between tries; real sleeping unless a test says otherwise.
using Pause = std::function<void(double seconds)>;

// Up to `attempts` tries (at least one), `pause`d 0.4 s apart while another
// process holds the lock. The file is opened without following a link and
// closed on exec; a held lock's descriptor stays open for the process's life.
Claim claim(const std::filesystem::path& path, int attempts, const Pause& pause = {});
// The descriptor this process holds the lock with, −1 when none.
int heldDescriptor();

// The lock check on a fresh file in the user's private temporary folder:
// (ok, the line "singlecheck" prints).
std::pair<bool, std::string> selfCheck();

// ---- the running copy's socket ----

// The folder of the socket: $XDG_RUNTIME_DIR/quorbel (0700), else the
// support folder.
std::filesystem::path socketFolder();
std::filesystem::path socketPath();

// Messages a socket accepts, at most this many bytes.
inline constexpr std::size_t kMaxMessageBytes = 4096;
// What the running copy answers once a message went to its handler.
inline constexpr char kTakenReply[] = "ok";

// The running copy's side. Only the lock's holder listens: whatever socket
// file it finds is a leftover of a copy that is gone, and is replaced.
class Listener {
 public:
  using RevealHandler = std::function<void(const std::string& build)>;
  using CallbackHandler = std::function<void(const std::string& address)>;

  Listener(RevealHandler reveal, CallbackHandler callback);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // False (with the reason) when the socket cannot be made.
  bool listen(const std::filesystem::path& path, std::string* why = nullptr);
  // Stops listening and drops connections not yet answered, so that a later
  // start learns that this copy is going away and waits for its lock.
  void close();

 private:
  void accept();
  // True when the message was one of ours and went to its handler.
  bool handle(const std::string& message, unsigned peerUid);

  RevealHandler reveal_;
  CallbackHandler callback_;
  std::unique_ptr<QLocalServer> server_;
};

// What a message says: a reveal request with the sender's build text, or a
// sign-in's return address. Anything else is refused.
struct Message {
  enum class Kind { invalid, reveal, callback };
  Kind kind = Kind::invalid;
  std::string value;
};
std::string encodeReveal(const std::string& build);
std::string encodeCallback(const std::string& address);
Message decodeMessage(const std::string& bytes);

// The later copy's side: sends one message and waits until the running copy
// answers that it took it (at most `timeout` seconds). False when no copy
// listens, or the one that listens closed without taking it (it is quitting).
bool send(const std::filesystem::path& path, const std::string& message, double timeout = 2.0);
bool askRunningCopyToReveal(const std::string& build);
bool handCallbackToRunningCopy(const std::string& address);

}  // namespace SingleInstance

}  // namespace quorbel
