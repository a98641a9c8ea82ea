#include "desktop/detection/app_choice_store.h"

#include <chrono>
#include <cmath>
#include <utility>

#include <quorbel/qor.h>

#include "desktop/services/telemetry.h"
#include "platform/defaults/user_defaults.h"
#include "platform/ids/uuid_text.h"

namespace quorbel {

namespace {

using Value = platform::UserDefaults::Value;

double epochSeconds(platform::Clock::WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// A choice dictionary: absent → empty; the wrong shape → empty and a warning;
// unknown raw values dropped silently.
AppChoiceStore::Choices loadChoices(const platform::UserDefaults& defaults, const char* key,
                                    const char* warning, const char* op) {
  AppChoiceStore::Choices out;
  const auto stored = defaults.value(key);
  if (!stored) return out;
  bool readable = stored->is_object();
  if (readable) {
    for (const auto& [name, raw] : stored->items()) readable = readable && raw.is_string();
  }
  if (!readable) {
    Telemetry::warn(warning, op);
    return out;
  }
  for (const auto& [name, raw] : stored->items()) {
    if (auto choice = capture::appChoiceFromRaw(raw.get<std::string>())) out.emplace(name, *choice);
  }
  return out;
}

// Counters and times: anything but a dictionary of the right numbers is
// taken as empty, without a word.
AppChoiceStore::Counts loadCounts(const platform::UserDefaults& defaults, const char* key) {
  const auto stored = defaults.value(key);
  if (!stored || !stored->is_object()) return {};
  AppChoiceStore::Counts out;
  for (const auto& [name, count] : stored->items()) {
    if (!count.is_number_integer()) return {};
    out.emplace(name, count.get<std::int64_t>());
  }
  return out;
}

AppChoiceStore::Times loadTimes(const platform::UserDefaults& defaults, const char* key) {
  const auto stored = defaults.value(key);
  if (!stored || !stored->is_object()) return {};
  AppChoiceStore::Times out;
  for (const auto& [name, time] : stored->items()) {
    if (!time.is_number()) return {};
    out.emplace(name, time.get<double>());
  }
  return out;
}

Value choicesValue(const AppChoiceStore::Choices& choices) {
  Value out = Value::object();
  for (const auto& [key, choice] : choices) out[key] = std::string(capture::rawValue(choice));
  return out;
}

Value timesValue(const AppChoiceStore::Times& times) {
  Value out = Value::object();
  for (const auto& [key, time] : times) out[key] = time;
  return out;
}

template <class Map>
std::optional<typename Map::mapped_type> entry(const Map& map, const std::string& key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

AppChoiceStore::AppChoiceStore(platform::UserDefaults& defaults, const platform::Clock& clock)
    : store_(defaults), clock_(clock) {
  choices.set(loadChoices(store_, kAppChoices,
                          "решения про приложения лежат в неизвестном виде, оставили как есть",
                          "settings.choices_unreadable"));
  asked.set(loadCounts(store_, kAppAsked));
  siteChoices.set(loadChoices(store_, kSiteChoices,
                              "решения про сайты лежат в неизвестном виде, оставили как есть",
                              "settings.site_choices_unreadable"));
  siteAsks_ = loadCounts(store_, kSiteAsks);
  appTimes_ = loadTimes(store_, kAppTimes);
  siteTimes_ = loadTimes(store_, kSiteTimes);
}

double AppChoiceStore::nowMillis() const {
  const double offset = store_.doubleFor(kClockOffset).value_or(0);
  const double seconds = epochSeconds(clock_.now()) + offset;
  // The same form a wire stamp reads back as: whole milliseconds over 1000.
  return static_cast<double>(std::llround(seconds * 1000.0)) / 1000.0;
}

void AppChoiceStore::write(AppChoice choice, const std::string& app, double time) {
  auto next = choices.get();
  next[app] = choice;
  appTimes_[app] = time;
  // One write: a crash must not leave the new choice with its old time, which
  // the next sync would lose to the server's older choice.
  store_.setValues({{kAppChoices, choicesValue(next)}, {kAppTimes, timesValue(appTimes_)}});
  choices.set(std::move(next));
}

void AppChoiceStore::writeSite(AppChoice choice, const std::string& site, double time) {
  auto next = siteChoices.get();
  next[site] = choice;
  siteTimes_[site] = time;
  store_.setValues({{kSiteChoices, choicesValue(next)}, {kSiteTimes, timesValue(siteTimes_)}});
  siteChoices.set(std::move(next));
}

void AppChoiceStore::writeCounts(const char* key, const Counts& counts) {
  Value out = Value::object();
  for (const auto& [name, count] : counts) out[name] = count;
  store_.setValue(key, out);
}

void AppChoiceStore::set(AppChoice choice, const std::string& app) {
  if (app.empty()) return;
  write(choice, app, nowMillis());
  if (choice == AppChoice::unasked) resetAskCount(app);
  Telemetry::crumb("решение про приложение сохранено", "user", Telemetry::Level::info,
                   {{"приложение", app}, {"решение", std::string(capture::rawValue(choice))}});
  localChanged.fire();
}

void AppChoiceStore::setSite(AppChoice choice, const std::string& site) {
  if (site.empty()) return;
  if (choice == AppChoice::unasked) resetSiteShows(site);
  writeSite(choice, site, nowMillis());
  // The site stays out of the breadcrumb.
  Telemetry::crumb("решение про сайт сохранено", "user", Telemetry::Level::info,
                   {{"решение", std::string(capture::rawValue(choice))}});
  localChanged.fire();
}

void AppChoiceStore::noteAsked(const std::string& app) {
  auto next = asked.get();
  next[app] += 1;
  writeCounts(kAppAsked, next);
  asked.set(std::move(next));
}

void AppChoiceStore::resetAskCount(const std::string& app) {
  auto next = asked.get();
  next.erase(app);
  writeCounts(kAppAsked, next);
  asked.set(std::move(next));
}

void AppChoiceStore::noteSiteShown(const std::string& site, platform::Clock::WallTime at) {
  siteAsks_[siteKey(site)] += 1;
  writeCounts(kSiteAsks, siteAsks_);
  store_.setDouble(kSiteLastAskAt, epochSeconds(at));
}

void AppChoiceStore::resetSiteShows(const std::string& site) {
  siteAsks_.erase(siteKey(site));
  writeCounts(kSiteAsks, siteAsks_);
  store_.remove(kSiteLastAskAt);
}

void AppChoiceStore::forgetAsked(const std::string& app) {
  auto next = asked.get();
  const auto it = next.find(app);
  if (it == next.end()) return;
  if (--it->second <= 0) next.erase(it);
  writeCounts(kAppAsked, next);
  asked.set(std::move(next));
}

void AppChoiceStore::forgetSiteShown(const std::string& site) {
  const auto it = siteAsks_.find(siteKey(site));
  if (it == siteAsks_.end()) return;
  if (--it->second <= 0) siteAsks_.erase(it);
  writeCounts(kSiteAsks, siteAsks_);
}

std::int64_t AppChoiceStore::siteShows(const std::string& site) {
  return entry(siteAsks_, siteKey(site)).value_or(0);
}

std::optional<double> AppChoiceStore::siteLastAskAt() const { return store_.doubleFor(kSiteLastAskAt); }

std::string AppChoiceStore::siteKey(const std::string& site) {
  auto salt = store_.stringFor(kSiteAskSalt);
  if (!salt) {
    salt = platform::newUuidText();
    store_.setString(kSiteAskSalt, *salt);
  }
  char* fingerprint = qor_site_fingerprint(site.c_str(), salt->c_str());
  if (!fingerprint) return site;
  std::string key(fingerprint);
  qor_string_free(fingerprint);
  return key;
}

void AppChoiceStore::claim(const std::string& accountID) {
  const auto owner = store_.stringFor(kOwner);
  if (owner == accountID) return;
  if (owner) {
    appTimes_.clear();
    siteTimes_.clear();
    for (const char* key : {kAppChoices, kSiteChoices, kAppTimes, kSiteTimes}) store_.remove(key);
    choices.set({});
    siteChoices.set({});
  }
  store_.setString(kOwner, accountID);
}

std::vector<ChoiceRecord> AppChoiceStore::syncRecords() const {
  std::vector<ChoiceRecord> out;
  for (const auto& [app, choice] : choices.get()) {
    out.push_back({ChoiceRecord::Kind::app, app, choice, entry(appTimes_, app).value_or(0)});
  }
  for (const auto& [site, choice] : siteChoices.get()) {
    out.push_back({ChoiceRecord::Kind::site, site, choice, entry(siteTimes_, site).value_or(0)});
  }
  return out;
}

int AppChoiceStore::applyServer(const std::vector<ChoiceRecord>& server,
                                const std::vector<ChoiceRecord>& sent) {
  std::map<std::string, const ChoiceRecord*> sentByKey;
  for (const auto& record : sent) sentByKey.emplace(record.indexKey(), &record);

  int taken = 0;
  for (const auto& r : server) {
    const bool app = r.kind == ChoiceRecord::Kind::app;
    const auto local = entry(app ? choices.get() : siteChoices.get(), r.key);
    const auto localTime = entry(app ? appTimes_ : siteTimes_, r.key);
    const auto it = sentByKey.find(r.indexKey());
    const ChoiceRecord* s = it == sentByKey.end() ? nullptr : it->second;

    // Changed on this machine while the request was under way: keep it for
    // the next run to send.
    const std::optional<AppChoice> sentChoice = s ? std::optional(s->choice) : std::nullopt;
    const std::optional<double> sentTime = s ? std::optional(s->time) : std::nullopt;
    if (local != sentChoice || localTime != sentTime) continue;
    if (local == r.choice && localTime && *localTime == r.time) continue;

    if (app) {
      write(r.choice, r.key, r.time);
      if (r.choice == AppChoice::unasked) resetAskCount(r.key);
    } else {
      writeSite(r.choice, r.key, r.time);
      if (r.choice == AppChoice::unasked) resetSiteShows(r.key);
    }
    ++taken;
  }
  return taken;
}

}  // namespace quorbel
