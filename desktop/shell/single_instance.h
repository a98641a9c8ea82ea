#pragma once

#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QObject;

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

// Writes this process's id into the lock file it holds, so that other
// copies can name the holder wherever the kernel's lock table cannot.
// Nothing without a held lock.
void nameHolder();

// The process that holds the lock on `path`: the one the file names, while
// that process still has the file open (it keeps it open for as long as it
// holds the lock, and no other process writes the file); else the one the
// kernel's lock table (`locksFile`) names, which lists a file under its
// superblock's device and so misses it where `stat` reports another (a
// btrfs subvolume). Absent when nobody holds the lock or neither tells.
// `procRoot` is /proc unless a test stages another.
std::optional<std::int32_t> lockHolder(const std::filesystem::path& path,
                                       const std::filesystem::path& locksFile = "/proc/locks",
                                       const std::filesystem::path& procRoot = "/proc");

// The lock of `path`, with this process's id in the file, for as long as
// the handle lives, so that `lockHolder` names this process; nothing when
// another process holds it or the file takes no locks.
std::shared_ptr<void> holdNamed(const std::filesystem::path& path);

// ---- a copy on its way out ----

// A copy that starts quitting says so in a mark beside its lock, holding its
// process id; a later start waits only for a copy whose mark names it. The
// next holder of the lock removes the mark.
std::filesystem::path quittingMarkPath(const std::filesystem::path& lockFile);
void markQuitting(const std::filesystem::path& lockFile);
void clearQuittingMark(const std::filesystem::path& lockFile);
// The process id the mark holds; absent without a readable mark.
std::optional<std::int32_t> quittingMark(const std::filesystem::path& lockFile);

// How long a start beside a running copy tries, all of it: its first claims
// of the lock, handing its message over, or waiting for a copy that says it
// is quitting to let go of the lock.
inline constexpr double kStartWaitSeconds = 6.0;

// What a start found beside the copy that holds the lock.
struct Beside {
  enum class Kind {
    handedOver,  // the running copy took the message
    claimed,     // the lock came free: `claim` says what this copy got
    stuck,       // neither within the limit
  };
  Kind kind = Kind::stuck;
  Claim claim;
  std::optional<std::int32_t> holder;  // the lock's holder, when known
  bool quitting = false;               // that holder said it is quitting
};

// The road of a start that found the lock busy. `send` hands the message
// over within the seconds it is given and says whether it was taken. Tries
// until `limit` seconds have passed in all (`now` and `pause` are the
// clock's; real ones unless a test says otherwise); `onQuitting` is told
// once when the holder turns out to be quitting.
struct BesideWaits {
  std::function<double()> now;
  Pause pause;
  std::function<void(std::int32_t pid)> onQuitting;
  std::filesystem::path locksFile = "/proc/locks";
};
Beside startBeside(const std::filesystem::path& lockFile, const std::function<bool(double seconds)>& send,
                   double limit = kStartWaitSeconds, const BesideWaits& waits = {});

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
// A message is taken in three steps, so that it is acted on at most once
// and only when its sender knows: the running copy asks the sender to
// confirm a whole message, the sender confirms, and only then is the
// message handed on. A sender that gave up before the question never
// confirms; a confirmation that comes after the running copy gave up is
// refused to its sender by the kernel.
inline constexpr char kConfirmAsked[] = "ok?";
inline constexpr char kConfirmed[] = "yes";
// What a copy of an earlier build answers once a message went to its
// handler; it takes no confirmation.
inline constexpr char kTakenReply[] = "ok";

// What a message says: a reveal request with the sender's build text, a
// sign-in's return address, or one of the desktop entry's actions (by
// its name in kEntryActions). Anything else is refused.
inline constexpr const char* kEntryActions[] = {"record"};
struct Message {
  enum class Kind { invalid, reveal, callback, action };
  Kind kind = Kind::invalid;
  std::string value;
};
std::string encodeReveal(const std::string& build);
std::string encodeCallback(const std::string& address);
std::string encodeAction(const std::string& action);
Message decodeMessage(const std::string& bytes);

// The running copy's socket, from the moment it holds the lock for the rest
// of its life: building the application takes seconds on a busy machine, and
// its main loop may stall later, yet a start must not take it for a copy that
// answers nobody. A thread of its own takes each message and keeps it until
// the Listener asks for messages to be handed on.
class EarlyListener {
 public:
  EarlyListener();
  ~EarlyListener();
  EarlyListener(const EarlyListener&) = delete;
  EarlyListener& operator=(const EarlyListener&) = delete;

  // False (with the reason) when the socket cannot be made. Whatever socket
  // file is there is a leftover of a copy that is gone, and is replaced.
  bool listen(const std::filesystem::path& path, std::string* why = nullptr);
  bool listening() const;
  // Removes the socket file this listener made, while it is still that one:
  // a later start then learns at once that nobody listens.
  void removeSocketFile();
  // From now on each message taken goes to `sink`, on the listener's own
  // thread; returns those taken before, oldest first.
  std::vector<Message> handTo(std::function<void(Message)> sink);
  // Stops taking messages; the listening descriptor (−1 without one, the
  // caller's from now on) and the messages taken and not handed on, oldest
  // first. A connection whose sender was asked to confirm is settled first:
  // confirmed, it is taken, else its sender learns it was not.
  std::pair<int, std::vector<Message>> stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The running copy's side. Only the lock's holder listens: whatever socket
// file it finds is a leftover of a copy that is gone, and is replaced. The
// messages are taken off the main thread and handled on it, in the order they
// came.
class Listener {
 public:
  using RevealHandler = std::function<void(const std::string& build)>;
  using CallbackHandler = std::function<void(const std::string& address)>;

  using ActionHandler = std::function<void(const std::string& action)>;

  Listener(RevealHandler reveal, CallbackHandler callback);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // False (with the reason) when the socket cannot be made.
  bool listen(const std::filesystem::path& path, std::string* why = nullptr);
  // Takes over what an early listener listens on; the messages it takes
  // wait for `handOnEarly`.
  bool takeOver(EarlyListener& early, std::string* why = nullptr);
  // Hands the messages the early listener took to their handlers, and every
  // later one as it comes.
  void handOnEarly();
  // Stops listening and drops connections not yet confirmed, so that a later
  // start learns that this copy is going away and waits for its lock.
  void close();
  // Where the desktop entry's actions go; without one they are refused.
  void setActionHandler(ActionHandler action) { action_ = std::move(action); }

 private:
  void handle(const Message& message);

  RevealHandler reveal_;
  CallbackHandler callback_;
  ActionHandler action_;
  std::unique_ptr<EarlyListener> own_;
  EarlyListener* serving_ = nullptr;
  // Lives on the main thread: what the listener's thread takes is queued to
  // it, and dropped once it is gone.
  std::unique_ptr<QObject> context_;
};

// The later copy's side: sends one message, waits until the running copy
// asks for its confirmation (at most `timeout` seconds) and confirms. True
// when the running copy took it; false when no copy listens, the one that
// listens closed without asking (it is quitting), no question came in time
// (the message is then never acted on), or the confirmation was refused.
bool send(const std::filesystem::path& path, const std::string& message, double timeout = 2.0);
// The longest a single hand-over waits for its answer.
inline constexpr double kAnswerSeconds = 2.0;
bool askRunningCopyToReveal(const std::string& build, double timeout = kAnswerSeconds);
bool handCallbackToRunningCopy(const std::string& address, double timeout = kAnswerSeconds);
bool handActionToRunningCopy(const std::string& action, double timeout = kAnswerSeconds);

}  // namespace SingleInstance

}  // namespace quorbel
