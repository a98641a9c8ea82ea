#include "desktop/shell/recording_alerts.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "desktop/services/loc.h"
#include "desktop/services/telemetry.h"
#include "platform/defaults/user_defaults.h"

namespace quorbel {

namespace {

using Kind = RecordingProblem::Kind;

double alertEpochSeconds(RecordingAlerts::Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The platform's default text of a double: digits, a point and the fraction.
std::string doubleText(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.6f", value);
  std::string text(buffer);
  while (text.size() > 1 && text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
  return text;
}

RecordingAlerts* sharedAlerts = nullptr;

}  // namespace

std::optional<RecordingProblem> RecordingProblem::fromStorageKey(const std::string& key) {
  if (key == "broken") return of(Kind::broken);
  if (key == "brokenNoFile") return of(Kind::brokenNoFile);
  if (key == "noAudio") return of(Kind::noAudio);
  if (key == "captureSilent") return of(Kind::captureSilent);
  return std::nullopt;
}

bool RecordingProblem::isLoss() const {
  return kind_ == Kind::broken || kind_ == Kind::brokenNoFile || kind_ == Kind::noAudio;
}

std::optional<std::string> RecordingProblem::storageKey() const {
  switch (kind_) {
    case Kind::broken: return "broken";
    case Kind::brokenNoFile: return "brokenNoFile";
    case Kind::noAudio: return "noAudio";
    case Kind::captureSilent: return "captureSilent";
    default: return std::nullopt;
  }
}

std::string RecordingProblem::titleKey() const {
  switch (kind_) {
    case Kind::notStarted:
    case Kind::captureFailed:
    case Kind::needLogin: return "alert.recordNotStarted";
    case Kind::broken:
    case Kind::brokenNoFile: return "alert.recordBroken";
    case Kind::noAudio: return "alert.recordNoAudio";
    case Kind::captureSilent: return "alert.captureSilent";
  }
  return "alert.recordNotStarted";
}

std::string RecordingProblem::menuLine() const {
  switch (kind_) {
    case Kind::notStarted: return reason_;
    case Kind::captureFailed: return Loc::string("alert.captureFailedBody");
    default: return Loc::string(titleKey());
  }
}

std::string RecordingProblem::body() const {
  switch (kind_) {
    case Kind::notStarted: return reason_;
    case Kind::captureFailed: return Loc::string("alert.captureFailedBody");
    case Kind::needLogin: return Loc::string("alert.recordNeedLoginBody");
    case Kind::broken: return Loc::string("alert.recordBrokenBody");
    case Kind::brokenNoFile: return Loc::string("alert.recordBrokenNoFileBody");
    case Kind::noAudio: return Loc::string("alert.recordNoAudioBody");
    case Kind::captureSilent: return Loc::string("alert.captureSilentBody");
  }
  return {};
}

RecordingAlerts::RecordingAlerts(platform::UserDefaults& defaults, Sink sink,
                                 std::function<Clock::time_point()> now)
    : defaults_(defaults), sink_(std::move(sink)), now_(std::move(now)) {}

RecordingAlerts& RecordingAlerts::shared() {
  if (sharedAlerts == nullptr) std::abort();  // the shell installs it before use
  return *sharedAlerts;
}

void RecordingAlerts::installShared(RecordingAlerts* alerts) { sharedAlerts = alerts; }

void RecordingAlerts::makeCurrent(std::optional<RecordingProblem> problem) {
  if (current_ == problem) return;
  current_ = std::move(problem);
  if (currentChanged_) currentChanged_();
}

bool RecordingAlerts::report(const RecordingProblem& problem) {
  const auto t = now_();
  makeCurrent(problem);
  auto within = [&](Clock::time_point since, double seconds) {
    const double elapsed = std::chrono::duration<double>(t - since).count();
    // A time in the future (the clock went back) never holds a notice back.
    return elapsed >= 0 && elapsed < seconds;
  };
  if (!problem.isLoss() && lastAnyAt_ && within(*lastAnyAt_, 300)) return false;
  if (auto it = saidAt_.find(problem); it != saidAt_.end()) {
    if (within(it->second, problem.isLoss() ? 30 : 7200)) return false;
  }
  saidAt_[problem] = t;
  lastAnyAt_ = t;
  if (problem.isLoss()) {
    defaults_.setString(kLastLossKey, *problem.storageKey() + "|" + doubleText(alertEpochSeconds(t)));
  }
  const std::string title = Loc::string(problem.titleKey());
  const std::string body = problem.body();
  Telemetry::warn("запись не состоялась", "capture.alert", std::nullopt,
                  {{"причина", title}, {"текст", body}});
  if (problem.kind() == RecordingProblem::Kind::needLogin && signInSink_) {
    signInSink_(title, Loc::string("alert.recordNeedLoginNotice"));
  } else if (sink_) {
    sink_(title, body);
  }
  return true;
}

void RecordingAlerts::restoreLastLoss() {
  if (current_) return;
  const auto stored = defaults_.stringFor(kLastLossKey);
  if (!stored) return;
  std::vector<std::string> pieces;
  const std::size_t bar = stored->find('|');
  for (const std::string& piece :
       {stored->substr(0, bar), bar == std::string::npos ? std::string() : stored->substr(bar + 1)}) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  if (pieces.empty()) return;
  const auto problem = RecordingProblem::fromStorageKey(pieces[0]);
  if (!problem) return;
  double seconds = 0;
  if (pieces.size() > 1) {
    char* end = nullptr;
    const double parsed = std::strtod(pieces[1].c_str(), &end);
    if (end != pieces[1].c_str() && *end == '\0' && std::isfinite(parsed)) seconds = parsed;
  }
  if (std::fabs(alertEpochSeconds(now_()) - seconds) < 604800) {
    makeCurrent(problem);
  } else {
    defaults_.remove(kLastLossKey);
  }
}

void RecordingAlerts::clear() {
  for (auto it = saidAt_.begin(); it != saidAt_.end();) {
    it = it->first.isLoss() ? std::next(it) : saidAt_.erase(it);
  }
  makeCurrent(std::nullopt);
  defaults_.remove(kLastLossKey);
}

namespace SystemNotice {

namespace {
std::mutex posterMutex;
Poster& poster() {
  static Poster instance;
  return instance;
}
}  // namespace

void install(Poster p) {
  std::lock_guard lock(posterMutex);
  poster() = std::move(p);
}

void post(const std::string& title, const std::string& body,
          const std::map<std::string, std::string>& userInfo) {
  Poster p;
  {
    std::lock_guard lock(posterMutex);
    p = poster();
  }
  if (p) p(title, body, userInfo);
}

}  // namespace SystemNotice

}  // namespace quorbel
