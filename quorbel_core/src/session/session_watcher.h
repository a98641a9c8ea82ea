#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "apps.h"
#include "browsergate.h"
#include "choice.h"
#include "session/session_types.h"

namespace quorbel::core {

// Turns one observation per poll (who holds the microphone, whether it plays
// audio, the monotonic time) into call start, holder left, release device,
// resumed and call end, and keeps the user's record choices. Every time it
// knows comes from the `now` of the call; it is used from one thread.
class SessionWatcher {
 public:
  static constexpr double kFreshOutputSecs = 3.0;
  static constexpr double kOnceChoiceIdleSecs = 30.0;
  static constexpr double kCallGapSecs = 2.0;
  static constexpr double kOtherGapSecs = 3.0;
  static constexpr double kDefaultEndGraceSecs = 30.0;
  static constexpr double kTabWaitSecs = 1.5;

  // Fixes the gap grace (otherwise 2 or 3 s by holder) and the end grace.
  SessionWatcher& withWindows(double gapGrace, double endGrace);

  // One poll tick. An absent holder means nobody holds the microphone.
  WatchEvent observe(std::optional<std::string_view> holder, bool rawOutput, double now);

  // Forgets the current session after the host ended a capture by itself;
  // choices and the idle timer stay.
  void resetSession();

  // Nothing it knows changes with time alone: no session, nobody holding
  // the microphone, no choice for this time only waiting to lapse. Told
  // "nobody" again, however much later, it then answers as it would have at
  // each poll in between.
  bool atRest() const;
  // The current session's record, or the last one's after it ended.
  const std::optional<SessionMeta>& meta() const { return meta_; }
  const SessionState& state() const { return state_; }

  // Record choices. An empty application name is ignored; Choice::None
  // removes the entry. A change re-judges the session it concerns.
  Choice choiceFor(std::string_view app) const;
  void setChoice(std::string_view app, Choice choice);
  void setOnceChoice(std::string_view app, Choice choice);
  void rejudgeApp(std::string_view app);
  void setSiteChoice(std::string_view site, Choice choice);
  void setOnceSiteChoice(std::string_view site, Choice choice);

  // The browser's tab context, forwarded to the gate.
  std::optional<std::uint64_t> takeContextRequest(double now) { return gate_.takeReadRequest(now); }
  void setContext(std::uint64_t token, ReadAnswer answer, double now) { gate_.setRead(token, std::move(answer), now); }
  std::optional<MarkerState> currentSite() const { return gate_.marker(); }
  void setContextSupported(bool supported) { gate_.setSupported(supported); }
  const BrowserGate& gate() const { return gate_; }

 private:
  struct ChoiceEntry {
    Choice choice;
    std::string lowered;  // the key lower-cased, for the holder test
  };
  using ChoiceMap = std::unordered_map<std::string, ChoiceEntry, StringHash, std::equal_to<>>;

  // What the catalogue and the choices say about one name. Kept for the
  // current holder and the session's holder so that a steady poll neither
  // lower-cases nor searches the maps again.
  struct NameFacts {
    std::string lowered;
    AppKind kind = AppKind::Other;
    bool browser = false;
    Choice choice = Choice::None;
    std::uint64_t choiceGeneration = 0;  // the choice is valid for this generation
  };

  static NameFacts factsFor(std::string_view name);
  Choice cachedChoice(std::string_view name, NameFacts& facts) const;  // facts of that name
  Choice choiceForLowered(std::string_view name, std::string_view lowered) const;
  void setIn(ChoiceMap& map, std::string_view app, Choice choice);
  bool onceCovers(std::string_view lowered) const;
  void dropOnceChoices();
  void tickIdleTimer(bool covered, double now);
  double gapGrace(std::string_view sessionHolder) const;

  WatchEvent fromIdle(std::string_view holder, bool fresh, double now);
  WatchEvent fromRecording(state::Recording s, bool counts, double now);
  WatchEvent fromHolderGone(state::HolderGone s, bool counts, double now);
  WatchEvent fromDeviceReleased(state::DeviceReleased s, bool counts, double now);
  WatchEvent start(std::string_view holder, Judge judge, double now);
  WatchEvent end(double startedAt, double lastSeen);
  bool sameAsSession() const;
  bool waitForTab(double now) const;

  SessionState state_;
  std::optional<SessionMeta> meta_;
  BrowserGate gate_;
  ChoiceMap choices_;
  ChoiceMap onceChoices_;
  std::optional<std::string> lastHolder_;
  double rawSeenAt_ = -std::numeric_limits<double>::infinity();
  std::optional<double> idleSince_;
  std::optional<double> gapGrace_;
  double endGrace_ = kDefaultEndGraceSecs;

  // Bumped by every change of an application choice.
  std::uint64_t choiceGeneration_ = 1;
  mutable NameFacts current_;  // facts of lastHolder_, when present
  mutable NameFacts session_;  // facts of the session's holder, outside Idle
};

}  // namespace quorbel::core
