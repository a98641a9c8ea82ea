#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/runloop/scheduler.h"

namespace quorbel::platform {

// Brings a lost connection back: after `lost()`, tries on its queue after
// growing pauses (half a second, then doubling up to five seconds, and every
// five seconds after that) until one try succeeds. A daemon that stays away
// costs a try every five seconds. Told that the server's socket appeared, it
// tries at once, and again after short pauses while the new server comes
// up, so a restarted daemon is back in the moment it listens rather than at
// the next pause's end: every second of the pause is a second of a call
// lost. Safe from any thread; tries never overlap.
class Reconnector {
 public:
  // `attempt` runs on `queue` and says whether the connection is back.
  Reconnector(Scheduler& queue, std::function<bool()> attempt);
  ~Reconnector();
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  // The connection went away: starts trying, unless already trying.
  void lost();
  // The server's socket appeared (a server starting): while trying, the
  // next try runs now, and failed tries are followed by short pauses for a
  // while; the growing pauses resume where they were if those fail too.
  void serverAppeared();
  // No more tries, now or later.
  void stop();
  bool trying() const;

  // The pause before try number `index` (from 0) of one outage.
  static double pauseBefore(std::size_t index);
  // The pause after a failed try while a server that just appeared comes
  // up, and how many such tries follow its appearance.
  static constexpr double kQuickPause = 0.1;
  static constexpr int kQuickTries = 5;

 private:
  void scheduleLocked(double pause);
  void tryOnce(std::uint64_t due);

  Scheduler& queue_;
  std::function<bool()> attempt_;
  mutable std::mutex mutex_;
  bool trying_ = false;
  bool stopped_ = false;
  bool inTry_ = false;
  bool lostDuringTry_ = false;
  std::size_t tries_ = 0;
  int quickLeft_ = 0;
  bool quickTry_ = false;  // the next try is one of the quick ones
  std::uint64_t scheduled_ = 0;  // the try that is due
  TimerHandle timer_;
};

}  // namespace quorbel::platform
