#include "desktop/detection/browser_site.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "desktop/detection/app_choice_store.h"
#include "desktop/detection/browser_names.h"
#include "desktop/services/loc.h"
#include "desktop/services/standard_defaults.h"
#include "desktop/services/telemetry.h"

namespace quorbel {

namespace {

constexpr double kTrustInterval = 5.0;
constexpr int kReadsBeforeMiss = 5;

const char* siteStateName(std::int32_t state) {
  switch (state) {
    case 0: return "unknown";
    case 1: return "call";
    case 2: return "not_call";
    case 3: return "messenger";
    default: return "none";
  }
}

const char* autoModeName(std::int64_t mode) {
  switch (mode) {
    case 0: return "off";
    case 1: return "semi";
    case 2: return "full";
    default: return "?";
  }
}

double secondsSince1970(platform::Clock::WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

SiteQuestionPort SiteQuestionPort::over(
    AppChoiceStore& store,
    std::function<void(const std::string& site, std::function<void(bool delivered)> done)> ask) {
  SiteQuestionPort port;
  port.siteShows = [&store](const std::string& site) { return store.siteShows(site); };
  port.siteChoice = [&store](const std::string& site) {
    const auto& choices = store.siteChoices.get();
    auto it = choices.find(site);
    return it == choices.end() ? capture::AppChoice::unasked : it->second;
  };
  port.siteLastAskAt = [&store] { return store.siteLastAskAt(); };
  port.ask = std::move(ask);
  port.noteSiteShown = [&store](const std::string& site, platform::Clock::WallTime at) {
    store.noteSiteShown(site, at);
  };
  return port;
}

BrowserSite::BrowserSite(DesktopFacts facts, std::shared_ptr<platform::SerialQueue> readerQueue,
                         SiteQuestionPort questions, platform::UserDefaults* defaults)
    : facts_(facts),
      reader_(facts, std::move(readerQueue)),
      questions_(std::move(questions)),
      defaults_(defaults),
      trusted_(facts_.ax().isProcessTrusted()) {}

platform::UserDefaults& BrowserSite::defaults() const {
  return defaults_ != nullptr ? *defaults_ : standardDefaults();
}

std::string BrowserSite::accessibilityState(bool trusted, const platform::UserDefaults& defaults) {
  if (trusted) return "trusted";
  return defaults.boolFor("axPromptShown").value_or(false) ? "denied" : "not_asked";
}

void BrowserSite::attach(QorWatcher* watcher) {
  qor_watcher_set_context_supported(watcher, trusted_);
  const std::string state = accessibilityState(trusted_, defaults());
  Telemetry::BrowserCtx::update([&](auto& v) { v.ax = state; });
}

void BrowserSite::refreshTrust(QorWatcher* watcher, double now) {
  if (now - trustCheckedAt_ < kTrustInterval) return;
  trustCheckedAt_ = now;
  const bool t = facts_.ax().isProcessTrusted();
  const std::string state = accessibilityState(t, defaults());
  Telemetry::BrowserCtx::update([&](auto& v) { v.ax = state; });
  if (t == trusted_) return;
  trusted_ = t;
  qor_watcher_set_context_supported(watcher, t);
  Telemetry::event(t ? "Универсальный доступ выдан" : "Универсальный доступ снят", "permission.ax",
                   std::nullopt, {{"состояние", state}});
}

void BrowserSite::track(const std::optional<MicHolder>& holder) {
  std::optional<std::string> key;
  if (holder && isBrowser(holder->name)) key = holder->name;
  if (key == episode_.holder) return;
  // A read still in flight answers the holder that went: it is not delivered.
  readingFor_.reset();
  readingID_.reset();
  episode_ = Episode{};
  episode_.holder = key;
  if (!holder || !key) return;
  episode_.ownerPID = BrowserContextReader::windowOwnerPID(facts_, holder->proc.pid,
                                                          holder->proc.bundleID, holder->name);
  episode_.browser = holder->name;
  episode_.version =
      episode_.ownerPID ? BrowserContextReader::version(facts_, *episode_.ownerPID) : std::string();
  Telemetry::BrowserCtx::update([&](auto& v) {
    v.browser = episode_.browser;
    v.version = episode_.version;
  });
  if (!trusted_ && !episode_.untrustedNoted) {
    episode_.untrustedNoted = true;
    Telemetry::crumb("browser.ax_untrusted: браузер держит микрофон, вкладку прочитать нечем",
                     "permission");
  }
}

void BrowserSite::request(QorWatcher* from, double now, const std::optional<MicHolder>& holder) {
  track(holder);
  const std::uint64_t token = qor_watcher_take_context_request(from, now);
  if (token == 0) return;
  if (!holder) return;
  const std::int32_t family = browserFamily(holder->name);
  if (family == QOR_BROWSER_NONE) return;
  if (family == QOR_BROWSER_FIREFOX || !trusted_) {
    // Firefox-family windows are never read; without trust nothing can be.
    qor_watcher_set_context(from, token, false, nullptr, -1, nullptr, false, now);
    return;
  }
  if (!episode_.ownerPID) {
    qor_watcher_set_context(from, token, true, "", -1, nullptr, false, now);
    return;
  }
  if (auto id = reader_.start(*episode_.ownerPID, family == QOR_BROWSER_SAFARI)) {
    readingFor_ = holder->name;
    readingToken_ = token;
    readingID_ = id;
  }
}

void BrowserSite::deliver(QorWatcher* to, double now, bool recording) {
  refreshTrust(to, now);
  auto result = reader_.takeReady();
  if (!result) return;
  // Only the read started for the request still waiting is delivered; one
  // that finished for an earlier holder would hand its page to this one.
  if (!readingID_ || result->id != *readingID_) return;
  readingID_.reset();
  const auto holder = std::exchange(readingFor_, std::nullopt);
  if (!episode_.holder || holder != episode_.holder) return;
  ++episode_.reads;
  const std::string tabs = result->read.joinedTabs();
  const auto& omnibox = result->read.omnibox;
  qor_watcher_set_context(to, readingToken_, true, tabs.c_str(),
                          static_cast<std::int32_t>(result->read.selected),
                          omnibox ? omnibox->c_str() : nullptr, result->read.omniboxFocused, now);
  observeRead(*result, to, recording);
}

void BrowserSite::observeRead(const BrowserReadResult& read, QorWatcher* watcher, bool recording) {
  QorSiteState siteState = qor_watcher_site_state(watcher);
  std::optional<std::string> site;
  if (siteState.site != nullptr) {
    site = std::string(siteState.site);
    qor_string_free(siteState.site);
  }
  const bool found = siteState.state >= 0 && site.has_value();
  const std::int32_t state = found ? siteState.state : -1;
  const std::string ts = telemetrySite(found ? site : std::nullopt);
  const char* source = found ? "Marker" : "none";
  Telemetry::BrowserCtx::update([&](auto& v) {
    v.source = source;
    v.siteKind = siteStateName(state);
  });
  Telemetry::crumb(std::string("контекст браузера: ") + siteStateName(state), "detect",
                   Telemetry::Level::info,
                   {{"сайт", ts},
                    {"источник", source},
                    {"попытка", std::to_string(episode_.reads) + " из " + std::to_string(kReadsBeforeMiss)},
                    {"мс", read.ms}});
  if (read.timedOut) {
    Telemetry::warn("чтение вкладки браузера не уложилось в 250 мс", "browser.ctx_timeout",
                    episode_.browser,
                    {{"мс", read.ms}, {"шаг", read.step.value_or("")}, {"браузер", episode_.browser}});
  }
  if (read.read.omniboxFocused) {
    Telemetry::crumb("поле адреса в фокусе, чтение пропущено", "detect");
  }
  if (found) {
    episode_.sawMarker = true;
    if (state == QOR_SITE_NOT_CALL && !recording) siteDenied(ts, read.ms);
    return;
  }
  if (!episode_.sawMarker && episode_.reads >= kReadsBeforeMiss && !episode_.missReported) {
    ctxMiss(read);
  }
}

void BrowserSite::siteDenied(const std::string& site, int ms) {
  if (episode_.deniedCounted.insert(site).second) {
    Telemetry::Stats::bump(Telemetry::Stats::Counter::dictationsCut);
  }
  const std::int64_t mode = defaults().integerFor("autoMode").value_or(1);
  Telemetry::event("браузер держит микрофон, сайт не созвон: запись не начата", "detect.site_denied",
                   site,
                   {{"сайт", site},
                    {"браузер", episode_.browser},
                    {"версия", episode_.version},
                    {"источник", "Marker"},
                    {"попытка", episode_.reads},
                    {"мс", ms},
                    {"режим", autoModeName(mode)}});
}

void BrowserSite::ctxMiss(const BrowserReadResult& read) {
  episode_.missReported = true;
  Telemetry::Stats::bump(Telemetry::Stats::Counter::ctxMissed);
  const auto hours =
      static_cast<std::int64_t>(secondsSince1970(facts_.time().now()) / 3600.0);
  Telemetry::warn("вкладку браузера не удалось прочитать за все попытки", "browser.ctx_miss",
                  episode_.browser + "|" + episode_.version + "|" + std::to_string(hours),
                  {{"браузер", episode_.browser},
                   {"версия", episode_.version},
                   {"язык", Loc::systemLanguage()},
                   {"шаг", read.step.value_or("")},
                   {"поле_в_фокусе", read.read.omniboxFocused}});
}

bool BrowserSite::maybeAsk(const CallSite& meta, double recordedSecs, bool semi) {
  if (meta.source != 0 || meta.siteKind != 0 || !meta.site) return false;
  const std::string site = *meta.site;
  if (askedFor == site) return false;
  const std::int64_t shown = questions_.siteShows ? questions_.siteShows(site) : 0;
  const auto choice =
      questions_.siteChoice ? questions_.siteChoice(site) : capture::AppChoice::unasked;
  const double last =
      questions_.siteLastAskAt ? questions_.siteLastAskAt().value_or(0.0) : 0.0;
  const double now = secondsSince1970(facts_.time().now());
  const double since = last > 0 ? std::max(0.0, now - last) : -1.0;
  const bool ask =
      qor_should_ask_site(site.c_str(), capture::ffiValue(choice),
                          static_cast<std::int32_t>(std::min<std::int64_t>(shown, INT32_MAX)), semi,
                          false, recordedSecs, since);
  if (!ask) return false;
  askedFor = site;
  auto done = [site, shown, semi, note = questions_.noteSiteShown,
               clock = &facts_.time()](bool delivered) {
    if (delivered) {
      if (note) note(site, clock->now());
      Telemetry::Stats::bump(Telemetry::Stats::Counter::siteQuestions);
    }
    Telemetry::crumb(delivered ? "вопрос про сайт показан" : "вопрос про сайт не доставлен",
                     "detect");
    Telemetry::event("спросили про незнакомый сайт", "detect.site_question", std::nullopt,
                     {{"сайт", telemetrySite(site)},
                      {"показ", shown + 1},
                      {"доставлен", delivered},
                      {"режим", semi ? "semi" : "full"}});
  };
  if (questions_.ask) {
    questions_.ask(site, std::move(done));
  } else {
    done(false);
  }
  return true;
}

}  // namespace quorbel
