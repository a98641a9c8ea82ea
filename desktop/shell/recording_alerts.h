#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quorbel {

namespace platform {
class UserDefaults;
}

// Why a recording failed or was lost.
class RecordingProblem {
 public:
  enum class Kind { notStarted, captureFailed, needLogin, broken, brokenNoFile, noAudio, captureSilent };

  static RecordingProblem notStarted(std::string reason) { return {Kind::notStarted, std::move(reason)}; }
  static RecordingProblem of(Kind kind) { return {kind, {}}; }
  // Back from a storage key: the loss cases and captureSilent only.
  static std::optional<RecordingProblem> fromStorageKey(const std::string& key);

  Kind kind() const { return kind_; }
  const std::string& reason() const { return reason_; }
  // The three problems that mean a call's recording is lost.
  bool isLoss() const;
  std::optional<std::string> storageKey() const;
  std::string titleKey() const;
  // Localised texts.
  std::string menuLine() const;
  std::string body() const;

  bool operator==(const RecordingProblem& other) const {
    return kind_ == other.kind_ && (kind_ != Kind::notStarted || reason_ == other.reason_);
  }
  bool operator<(const RecordingProblem& other) const {
    if (kind_ != other.kind_) return kind_ < other.kind_;
    return kind_ == Kind::notStarted && reason_ < other.reason_;
  }

 private:
  RecordingProblem(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

// Which recording problems reach the user, and when: a problem that would
// repeat every tick does not flood them, a lost recording is told again
// after a short quiet time, and the last loss survives a restart.
class RecordingAlerts {
 public:
  using Clock = std::chrono::system_clock;
  using Sink = std::function<void(const std::string& title, const std::string& body)>;

  RecordingAlerts(platform::UserDefaults& defaults, Sink sink,
                  std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // The application's one instance (installed by the shell at start).
  static RecordingAlerts& shared();
  static void installShared(RecordingAlerts* alerts);

  bool report(const RecordingProblem& problem);
  void restoreLastLoss();
  void clear();
  const std::optional<RecordingProblem>& current() const { return current_; }
  // The status menu drops a problem that no longer holds.
  void setCurrent(std::optional<RecordingProblem> problem) { current_ = std::move(problem); }
  // Called when report, clear or restoreLastLoss change the current
  // problem, the line the status menu shows; not by setCurrent, which the
  // menu calls while it is being built.
  void setOnCurrentChange(std::function<void()> changed) { currentChanged_ = std::move(changed); }
  // Where the notice that only signing in mends goes instead of the sink:
  // its words ask for a click, which the poster makes open the sign-in.
  void setSignInSink(Sink sink) { signInSink_ = std::move(sink); }

  static constexpr const char* kLastLossKey = "lastRecordingLoss";

 private:
  platform::UserDefaults& defaults_;
  Sink sink_;
  Sink signInSink_;
  std::function<Clock::time_point()> now_;
  std::map<RecordingProblem, Clock::time_point> saidAt_;
  std::optional<Clock::time_point> lastAnyAt_;
  std::optional<RecordingProblem> current_;
  std::function<void()> currentChanged_;

  void makeCurrent(std::optional<RecordingProblem> problem);
};

// User notifications of the shell. Posted only while the program runs as
// the tray application; a diagnostic run or a test posts nothing.
namespace SystemNotice {

using Poster = std::function<void(const std::string& title, const std::string& body,
                                  const std::map<std::string, std::string>& userInfo)>;
// The tray application sets the poster at start; until then nothing is posted.
void install(Poster poster);
void post(const std::string& title, const std::string& body,
          const std::map<std::string, std::string>& userInfo = {});

}  // namespace SystemNotice

}  // namespace quorbel
