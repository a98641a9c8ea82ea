#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "capture_core/app_choice.h"
#include "desktop/detection/browser_context_reader.h"
#include "desktop/detection/mic_monitor.h"
#include "platform/defaults/user_defaults.h"
#include "quorbel/qor.h"

namespace quorbel {

class AppChoiceStore;

// What the site question needs of the call's metadata from the core.
struct CallSite {
  std::int32_t siteKind = -1;  // 0: outside the site catalogue
  std::int32_t source = -1;    // 0: found through the browser's capture marker
  std::optional<std::string> site;
};

// The record-choice store and the site question, as the site tracker asks
// them. Every member may be left empty: no shows, no choice, no question.
struct SiteQuestionPort {
  std::function<std::int64_t(const std::string& site)> siteShows;
  std::function<capture::AppChoice(const std::string& site)> siteChoice;
  // "siteLastAskAt": seconds since 1970 of the last site question shown.
  std::function<std::optional<double>()> siteLastAskAt;
  // Puts the question; `done` runs on the main thread with whether it was
  // delivered.
  std::function<void(const std::string& site, std::function<void(bool delivered)> done)> ask;
  std::function<void(const std::string& site, platform::Clock::WallTime at)> noteSiteShown;

  // Over the choice store (which must outlive the port) and a way to put
  // the question.
  static SiteQuestionPort over(
      AppChoiceStore& store,
      std::function<void(const std::string& site, std::function<void(bool delivered)> done)> ask);
};

// The host side of the core's tab-read requests: answers at once where no
// read is possible, else reads the browser window on the reader's queue and
// hands the result to the core at a later poll. Keeps one reporting episode
// per browser holder. Main thread only.
class BrowserSite {
 public:
  explicit BrowserSite(DesktopFacts facts = {},
                       std::shared_ptr<platform::SerialQueue> readerQueue = nullptr,
                       SiteQuestionPort questions = {}, platform::UserDefaults* defaults = nullptr);

  // Hands a finished read to the core; tests the trust at most every 5 s.
  void deliver(QorWatcher* to, double now, bool recording);
  // Follows the holder and answers, or starts a read for, the core's request.
  void request(QorWatcher* from, double now, const std::optional<MicHolder>& holder);
  // Puts the site question when the core agrees; true when one was started.
  bool maybeAsk(const CallSite& meta, double recordedSecs, bool semi);
  // Tells the core whether tabs can be read, from the last trust seen.
  void attach(QorWatcher* watcher);

  bool trusted() const { return trusted_; }
  // The site last asked about in this call; the shell clears it at call start.
  std::optional<std::string> askedFor;

  // "trusted", else "denied" once the user was sent to the settings, else "not_asked".
  static std::string accessibilityState(bool trusted, const platform::UserDefaults& defaults);

 private:
  struct Episode {
    std::optional<std::string> holder;
    std::optional<std::int32_t> ownerPID;
    std::string browser;
    std::string version;
    int reads = 0;
    bool sawMarker = false;
    bool missReported = false;
    std::set<std::string> deniedCounted;
    bool untrustedNoted = false;
  };

  void refreshTrust(QorWatcher* watcher, double now);
  void track(const std::optional<MicHolder>& holder);
  void observeRead(const BrowserReadResult& read, QorWatcher* watcher, bool recording);
  void siteDenied(const std::string& site, int ms);
  void ctxMiss(const BrowserReadResult& read);
  platform::UserDefaults& defaults() const;

  DesktopFacts facts_;
  BrowserContextReader reader_;
  SiteQuestionPort questions_;
  platform::UserDefaults* defaults_;
  bool trusted_;
  double trustCheckedAt_ = -std::numeric_limits<double>::infinity();
  Episode episode_;
  // The read in flight for the core's request: the holder it was started
  // for, the request's token and the reader's id of the read.
  std::optional<std::string> readingFor_;
  std::uint64_t readingToken_ = 0;
  std::optional<std::uint64_t> readingID_;
};

}  // namespace quorbel
