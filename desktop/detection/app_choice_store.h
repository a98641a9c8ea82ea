#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/detection/choice_record.h"
#include "desktop/detection/notice.h"
#include "desktop/services/published.h"
#include "platform/runloop/clock.h"

namespace quorbel {

namespace platform {
class UserDefaults;
}

// What the user decided about recording, per application and per browser
// site, with when each decision was made, how often the user was asked, and
// which account the decisions belong to. Everything lives in the user
// defaults and is written at once. Main loop only.
class AppChoiceStore {
 public:
  using Choices = std::map<std::string, AppChoice>;
  using Counts = std::map<std::string, std::int64_t>;
  using Times = std::map<std::string, double>;

  // Keys of the user defaults this store owns.
  static constexpr const char* kAppChoices = "appChoices";
  static constexpr const char* kAppTimes = "appChoiceTimes";
  static constexpr const char* kAppAsked = "appChoicesAsked";
  static constexpr const char* kSiteChoices = "siteChoices";
  static constexpr const char* kSiteTimes = "siteChoiceTimes";
  static constexpr const char* kSiteAsks = "siteAsks";
  static constexpr const char* kSiteLastAskAt = "siteLastAskAt";
  static constexpr const char* kSiteAskSalt = "siteAskSalt";
  static constexpr const char* kOwner = "choicesOwner";
  static constexpr const char* kClockOffset = "choicesClockOffset";

  // Loads every field from `defaults`; `clock` gives wall time.
  AppChoiceStore(platform::UserDefaults& defaults, const platform::Clock& clock);
  AppChoiceStore(const AppChoiceStore&) = delete;
  AppChoiceStore& operator=(const AppChoiceStore&) = delete;

  Published<Choices> choices;
  Published<Counts> asked;
  Published<Choices> siteChoices;
  // Fires after each choice made on this machine (`set`, `setSite`), never
  // after `claim` or `applyServer`.
  Notice localChanged;

  const Times& appTimes() const { return appTimes_; }
  const Times& siteTimes() const { return siteTimes_; }

  // The user's choice, timed now on the corrected clock. Empty keys are ignored.
  void set(AppChoice choice, const std::string& app);
  void setSite(AppChoice choice, const std::string& site);

  void noteAsked(const std::string& app);
  void resetAskCount(const std::string& app);
  void noteSiteShown(const std::string& site, platform::Clock::WallTime at);
  void resetSiteShows(const std::string& site);
  // A question noted as asked or shown never reached an answer (it was not
  // delivered, or went away unanswered): it counts as not asked.
  void forgetAsked(const std::string& app);
  void forgetSiteShown(const std::string& site);
  std::int64_t siteShows(const std::string& site);
  // "siteLastAskAt": seconds since 1970 on the machine's clock, if any.
  std::optional<double> siteLastAskAt() const;

  // Binds the choices to the account; another account's choices are dropped.
  void claim(const std::string& accountID);
  // Every application choice, then every site choice, with its time (0 when
  // none is known).
  std::vector<ChoiceRecord> syncRecords() const;
  // Takes each server record whose local entry is still what `sent` held;
  // answers how many were written.
  int applyServer(const std::vector<ChoiceRecord>& server, const std::vector<ChoiceRecord>& sent);

  // Now, on the clock corrected towards the server's, in whole milliseconds.
  double nowMillis() const;
  // The counter key of a site: its salted fingerprint.
  std::string siteKey(const std::string& site);

 private:
  void write(AppChoice choice, const std::string& app, double time);
  void writeSite(AppChoice choice, const std::string& site, double time);
  void writeCounts(const char* key, const Counts& counts);

  platform::UserDefaults& store_;
  const platform::Clock& clock_;
  Times appTimes_;
  Times siteTimes_;
  Counts siteAsks_;
};

}  // namespace quorbel
