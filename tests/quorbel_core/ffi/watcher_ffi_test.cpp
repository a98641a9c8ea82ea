#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorbel/qor.h"

namespace {

// Copies a core string and releases it, as the host does.
std::optional<std::string> take(char* s) {
  if (s == nullptr) return std::nullopt;
  std::string copy(s);
  qor_string_free(s);
  return copy;
}

struct WatcherDeleter {
  void operator()(QorWatcher* w) const { qor_watcher_free(w); }
};
using Watcher = std::unique_ptr<QorWatcher, WatcherDeleter>;

Watcher newWatcher() { return Watcher(qor_watcher_new()); }

struct Meta {
  int32_t judge;
  int32_t siteKind;
  int32_t source;
  std::optional<std::string> site;
};

Meta meta(const QorWatcher* w) {
  const QorMeta m = qor_watcher_meta(w);
  return {m.judge, m.site_kind, m.source, take(m.site)};
}

std::pair<int32_t, std::optional<std::string>> siteState(const QorWatcher* w) {
  const QorSiteState s = qor_watcher_site_state(w);
  return {s.state, take(s.site)};
}

// Observes and answers the event kind, releasing any string it carries.
int32_t observe(QorWatcher* w, const char* holder, bool output, double now, std::string* app = nullptr) {
  QorEvent e = qor_watcher_observe(w, holder, output, now);
  std::optional<std::string> name = take(e.app);
  if (app != nullptr) *app = name.value_or("<null>");
  return e.kind;
}

TEST(QorNullArguments, GiveNeutralResults) {
  const std::vector<std::pair<const char*, std::function<bool()>>> checks = {
      {"observe, null watcher",
       [] {
         const QorEvent e = qor_watcher_observe(nullptr, "us.zoom.xos", true, 1.0);
         return e.kind == 0 && e.app == nullptr && e.duration_secs == 0.0;
       }},
      {"meta, null watcher",
       [] {
         const QorMeta m = qor_watcher_meta(nullptr);
         return m.judge == -1 && m.site_kind == -1 && m.source == -1 && m.site == nullptr;
       }},
      {"site state, null watcher",
       [] {
         const QorSiteState s = qor_watcher_site_state(nullptr);
         return s.state == -1 && s.site == nullptr;
       }},
      {"take request, null watcher", [] { return qor_watcher_take_context_request(nullptr, 5.0) == 0; }},
      {"at rest, null watcher", [] { return !qor_watcher_at_rest(nullptr); }},
      {"setters and free, null watcher",
       [] {
         qor_watcher_reset_session(nullptr);
         qor_watcher_set_choice(nullptr, "a", 1);
         qor_watcher_set_once_choice(nullptr, "a", 1);
         qor_watcher_set_site_choice(nullptr, "a", 1);
         qor_watcher_set_once_site_choice(nullptr, "a", 1);
         qor_watcher_set_context_supported(nullptr, true);
         qor_watcher_set_context(nullptr, 1, true, "t", 0, "a", false, 1.0);
         qor_watcher_free(nullptr);
         return true;
       }},
      {"talk, null meter",
       [] {
         qor_talk_push(nullptr, 1.0f, 1.0f);
         qor_talk_pause(nullptr);
         qor_talk_free(nullptr);
         return qor_decide_session(1, true, true, nullptr, 20.0).frames == 0;
       }},
      {"app kind, null name", [] { return qor_app_kind(nullptr) == 0 && qor_app_kind_with_choice(nullptr, 2) == 0; }},
      {"is browser, null name", [] { return !qor_is_browser(nullptr) && qor_browser_family(nullptr) == QOR_BROWSER_NONE; }},
      {"should ask app, null name", [] { return !qor_should_ask_app(nullptr, 0, 0, true, 100.0); }},
      {"should ask site, null site", [] { return !qor_should_ask_site(nullptr, 0, 0, true, false, 100.0, -1.0); }},
      {"normalize, null text", [] { return qor_normalize_site(nullptr) == nullptr; }},
      {"fingerprint, null site or salt",
       [] { return qor_site_fingerprint(nullptr, "s") == nullptr && qor_site_fingerprint("a.b", nullptr) == nullptr; }},
      {"service name, null site", [] { return qor_site_service_name(nullptr) == nullptr; }},
      {"telemetry form, null site", [] { return take(qor_site_for_telemetry(nullptr)) == take(qor_site_for_telemetry(nullptr)); }},
      {"string free, null", [] {
         qor_string_free(nullptr);
         return true;
       }},
  };
  for (const auto& [name, check] : checks) EXPECT_TRUE(check()) << name;

  // Null strings on a live watcher: nobody holds the microphone, no change.
  Watcher w = newWatcher();
  EXPECT_EQ(observe(w.get(), "us.zoom.xos", false, 0.0), QOR_EVENT_STARTED);
  qor_watcher_set_choice(w.get(), nullptr, 2);
  qor_watcher_set_once_choice(w.get(), nullptr, 2);
  qor_watcher_set_site_choice(w.get(), nullptr, 2);
  qor_watcher_set_once_site_choice(w.get(), nullptr, 2);
  EXPECT_EQ(meta(w.get()).judge, QOR_JUDGE_PLAIN);
  EXPECT_EQ(observe(w.get(), nullptr, false, 1.0), QOR_EVENT_HOLDER_LEFT);
}

TEST(QorWatcher, EventKindsAndTheirPayloads) {
  Watcher w = newWatcher();
  std::string app;
  EXPECT_EQ(meta(w.get()).judge, -1);
  EXPECT_EQ(observe(w.get(), nullptr, false, 0.0, &app), QOR_EVENT_NONE);
  EXPECT_EQ(app, "<null>");
  EXPECT_EQ(observe(w.get(), "us.zoom.xos", false, 1.0, &app), QOR_EVENT_STARTED);
  EXPECT_EQ(app, "us.zoom.xos");
  EXPECT_EQ(observe(w.get(), "us.zoom.xos", false, 2.0, &app), QOR_EVENT_NONE);
  EXPECT_EQ(observe(w.get(), nullptr, false, 3.0, &app), QOR_EVENT_HOLDER_LEFT);
  EXPECT_EQ(app, "<null>");
  EXPECT_EQ(observe(w.get(), nullptr, false, 5.0), QOR_EVENT_RELEASE_DEVICE);
  EXPECT_EQ(observe(w.get(), "us.zoom.xos", false, 6.0, &app), QOR_EVENT_RESUMED);
  EXPECT_EQ(app, "<null>");
  const QorEvent ended = qor_watcher_observe(w.get(), "com.microsoft.teams2", false, 7.5);
  EXPECT_EQ(ended.kind, QOR_EVENT_ENDED);
  EXPECT_EQ(ended.app, nullptr);
  EXPECT_DOUBLE_EQ(ended.duration_secs, 5.0);

  const Meta m = meta(w.get());
  EXPECT_EQ(m.judge, QOR_JUDGE_PLAIN);
  EXPECT_EQ(m.siteKind, -1);
  EXPECT_EQ(m.source, -1);
  EXPECT_FALSE(m.site.has_value());

  qor_watcher_reset_session(w.get());
  EXPECT_EQ(meta(w.get()).judge, -1);
}

TEST(QorWatcher, ChoiceArguments) {
  struct Case {
    int32_t choice;
    int32_t startsAt;  // event kind at the first observation
  };
  // A never-a-call application starts on output only when chosen record.
  const std::vector<Case> cases = {
      {1, QOR_EVENT_STARTED}, {2, QOR_EVENT_NONE}, {0, QOR_EVENT_NONE}, {7, QOR_EVENT_NONE}, {-1, QOR_EVENT_NONE},
  };
  for (const Case& c : cases) {
    Watcher w = newWatcher();
    qor_watcher_set_choice(w.get(), "com.apple.VoiceMemos", c.choice);
    EXPECT_EQ(observe(w.get(), "com.apple.VoiceMemos", true, 0.0), c.startsAt) << c.choice;
  }
  // Any value other than 1 and 2 removes a stored choice.
  for (int32_t removal : {0, 7, -1}) {
    Watcher w = newWatcher();
    qor_watcher_set_choice(w.get(), "us.zoom.xos", 2);
    EXPECT_EQ(observe(w.get(), "us.zoom.xos", false, 0.0), QOR_EVENT_NONE);
    qor_watcher_set_choice(w.get(), "us.zoom.xos", removal);
    EXPECT_EQ(observe(w.get(), "us.zoom.xos", false, 0.5), QOR_EVENT_STARTED) << removal;
  }
}

TEST(QorWatcher, InvalidUtf8ReadsAsReplacementCharacters) {
  Watcher w = newWatcher();
  std::string app;
  // Two different invalid bytes read as the same replaced name.
  qor_watcher_set_choice(w.get(), "com.example.\xFF", 1);
  EXPECT_EQ(observe(w.get(), "com.example.\xFE", true, 0.0, &app), QOR_EVENT_STARTED);
  EXPECT_EQ(app, "com.example.\xEF\xBF\xBD");
  EXPECT_EQ(meta(w.get()).judge, QOR_JUDGE_PLAIN);
}

TEST(QorWatcher, BrowserContextAndSiteEncodings) {
  struct Case {
    const char* name;
    const char* tabs;
    int32_t selected;
    const char* address;
    bool focused;
    bool output;
    int32_t siteKind;
    int32_t source;
    const char* site;
  };
  const char* mic = " - Microphone recording";
  const std::string call = std::string("\n\nOther\n\nMeet") + mic;  // blank lines take no number
  const std::string marked = std::string("Chat") + mic;
  const std::vector<Case> cases = {
      {"call site", call.c_str(), 1, "https://meet.google.com/abc", false, false, QOR_SITE_CALL, 0, "meet.google.com"},
      {"messenger site", marked.c_str(), 0, "web.telegram.org", false, true, QOR_SITE_MESSENGER, 0,
       "web.telegram.org"},
      {"site outside the catalogue", marked.c_str(), 0, "https://example.org/", false, true, QOR_SITE_UNKNOWN, 0,
       "example.org"},
      {"focused address bar", marked.c_str(), 0, "https://meet.google.com/abc", true, true, -1, 1, nullptr},
      {"marker on an unselected tab", call.c_str(), 0, "https://meet.google.com/abc", false, true, -1, 1, nullptr},
      {"no marker", "Inbox\nNews", 1, "https://mail.example.com/", false, true, -1, 2, nullptr},
      {"nothing selected", "Inbox\nNews", -1, nullptr, false, true, -1, -1, nullptr},
      {"null tabs", nullptr, 0, nullptr, false, true, -1, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watcher w = newWatcher();
    qor_watcher_set_context_supported(w.get(), true);
    EXPECT_EQ(observe(w.get(), "com.google.Chrome", false, 0.0), QOR_EVENT_NONE);
    const uint64_t token = qor_watcher_take_context_request(w.get(), 0.0);
    ASSERT_NE(token, 0u);
    EXPECT_EQ(qor_watcher_take_context_request(w.get(), 0.1), 0u) << "requests are spaced";
    qor_watcher_set_context(w.get(), token, true, c.tabs, c.selected, c.address, c.focused, 0.25);

    const auto [state, site] = siteState(w.get());
    EXPECT_EQ(state, c.siteKind);
    EXPECT_EQ(site, c.site ? std::optional<std::string>(c.site) : std::nullopt);

    // Past the wait, with output where the site needs it.
    EXPECT_EQ(observe(w.get(), "com.google.Chrome", c.output, 2.0), QOR_EVENT_STARTED);
    const Meta m = meta(w.get());
    EXPECT_EQ(m.siteKind, c.siteKind);
    EXPECT_EQ(m.source, c.source);
    EXPECT_EQ(m.site, c.site ? std::optional<std::string>(c.site) : std::nullopt);
  }
}

TEST(QorWatcher, StaleTokensAndUnreadableTabs) {
  Watcher w = newWatcher();
  qor_watcher_set_context_supported(w.get(), true);
  observe(w.get(), "com.google.Chrome", false, 0.0);
  const uint64_t first = qor_watcher_take_context_request(w.get(), 0.0);
  observe(w.get(), nullptr, false, 0.5);
  observe(w.get(), "com.google.Chrome", false, 1.0);
  const uint64_t second = qor_watcher_take_context_request(w.get(), 1.0);
  ASSERT_NE(first, second);

  const std::string tab = "Meet - Microphone recording";
  qor_watcher_set_context(w.get(), first, true, tab.c_str(), 0, "meet.google.com", false, 1.1);
  EXPECT_EQ(siteState(w.get()).first, -1) << "an answer for an earlier holder";

  qor_watcher_set_context(w.get(), second, false, tab.c_str(), 0, "meet.google.com", false, 1.2);
  EXPECT_EQ(siteState(w.get()).first, -1) << "read false means unreadable";
  EXPECT_EQ(qor_watcher_take_context_request(w.get(), 5.0), 0u) << "unreadable tabs are not asked again";
  // No wait for unreadable tabs: the talk rule on output.
  EXPECT_EQ(observe(w.get(), "com.google.Chrome", true, 1.3), QOR_EVENT_STARTED);
  EXPECT_EQ(meta(w.get()).judge, QOR_JUDGE_TALK);
  EXPECT_EQ(meta(w.get()).source, -1);
}

TEST(QorWatcher, SiteChoicesThroughTheInterface) {
  Watcher w = newWatcher();
  qor_watcher_set_context_supported(w.get(), true);
  qor_watcher_set_site_choice(w.get(), "example.org", 1);
  observe(w.get(), "com.google.Chrome", false, 0.0);
  const uint64_t token = qor_watcher_take_context_request(w.get(), 0.0);
  qor_watcher_set_context(w.get(), token, true, "Page - Microphone recording", 0, "example.org", false, 0.25);
  EXPECT_EQ(siteState(w.get()), std::make_pair(int32_t{QOR_SITE_CALL}, std::optional<std::string>("example.org")));
  EXPECT_EQ(observe(w.get(), "com.google.Chrome", false, 0.5), QOR_EVENT_STARTED);
  qor_watcher_set_once_site_choice(w.get(), "example.org", 2);
  EXPECT_EQ(meta(w.get()).judge, QOR_JUDGE_NOT_CALL);
  EXPECT_EQ(siteState(w.get()).first, QOR_SITE_NOT_CALL);
}

TEST(QorCatalog, ApplicationEncodings) {
  struct Case {
    const char* name;
    int32_t kind;
    int32_t withRecord;
    int32_t withNever;
    int32_t withOther;
  };
  const std::vector<Case> cases = {
      {"us.zoom.xos", QOR_APP_CALL, QOR_APP_CALL, QOR_APP_NOT_CALL, QOR_APP_CALL},
      {"ru.keepcoder.Telegram", QOR_APP_MESSENGER, QOR_APP_MESSENGER, QOR_APP_NOT_CALL, QOR_APP_MESSENGER},
      {"com.apple.VoiceMemos", QOR_APP_NOT_CALL, QOR_APP_OTHER, QOR_APP_NOT_CALL, QOR_APP_NOT_CALL},
      {"com.example.notes", QOR_APP_OTHER, QOR_APP_OTHER, QOR_APP_NOT_CALL, QOR_APP_OTHER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qor_app_kind(c.name), c.kind) << c.name;
    EXPECT_EQ(qor_app_kind_with_choice(c.name, 1), c.withRecord) << c.name;
    EXPECT_EQ(qor_app_kind_with_choice(c.name, 2), c.withNever) << c.name;
    EXPECT_EQ(qor_app_kind_with_choice(c.name, 7), c.withOther) << c.name;
  }
  EXPECT_TRUE(qor_is_browser("com.google.Chrome"));
  EXPECT_FALSE(qor_is_browser("us.zoom.xos"));
  EXPECT_EQ(qor_browser_family("firefox-esr"), QOR_BROWSER_FIREFOX);
  EXPECT_EQ(qor_browser_family("com.apple.Safari"), QOR_BROWSER_SAFARI);
  EXPECT_EQ(qor_browser_family("chromium"), QOR_BROWSER_CHROMIUM);
  EXPECT_EQ(qor_browser_family("us.zoom.xos"), QOR_BROWSER_NONE);
  EXPECT_TRUE(qor_should_ask_app("com.example.notes", 0, 0, true, 0.0));
  EXPECT_FALSE(qor_should_ask_app("com.example.notes", 1, 0, true, 0.0));
  EXPECT_FALSE(qor_should_ask_app("com.example.notes", 0, 3, true, 0.0));
  EXPECT_TRUE(qor_should_ask_app("com.example.notes", 7, 2, false, 30.0));
}

TEST(QorCatalog, SiteStringsAreOwnedByTheCaller) {
  EXPECT_EQ(take(qor_normalize_site("  https://www.Meet.Google.com/abc?x=1 ")), "meet.google.com");
  EXPECT_EQ(take(qor_normalize_site("")), std::nullopt);
  EXPECT_EQ(take(qor_site_service_name("meet.google.com")), "Google Meet");
  EXPECT_EQ(take(qor_site_service_name("example.org")), std::nullopt);
  EXPECT_EQ(take(qor_site_for_telemetry("example.org")), "unknown-site");
  const std::optional<std::string> fingerprint = take(qor_site_fingerprint("meet.google.com", "salt"));
  ASSERT_TRUE(fingerprint.has_value());
  EXPECT_EQ(fingerprint->size(), 16u);
  EXPECT_NE(take(qor_site_fingerprint("meet.google.com", "pepper")), fingerprint);
  const std::optional<std::string> notCall = take(qor_catalog_not_call());
  ASSERT_TRUE(notCall.has_value());
  EXPECT_NE(notCall->find("chatgpt.com\n"), std::string::npos);
  EXPECT_NE(notCall->back(), '\n');
}

TEST(QorCatalog, SiteQuestionArguments) {
  struct Case {
    const char* site;
    int32_t choice;
    int32_t asks;
    bool ask;
  };
  const std::vector<Case> cases = {
      {"example.org", 0, 0, true},      {"example.org", 7, 2, true},   {"example.org", 1, 0, false},
      {"example.org", 2, 0, false},     {"example.org", 0, 3, false},  {"example.org", 0, -1, false},
      {"meet.google.com", 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qor_should_ask_site(c.site, c.choice, c.asks, true, false, 0.0, -1.0), c.ask)
        << c.site << " " << c.choice << " " << c.asks;
  }
}

}  // namespace
