#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/detection/app_choice_store.h"
#include "desktop/detection/browser_names.h"
#include "desktop/detection/browser_site.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/process/sim_process_info.h"
#include "platform/runloop/manual_loop.h"
#include "platform/workspace/sim_running_applications.h"
#include "platform/workspace/sim_world_facts.h"
#include "tests/desktop/detection/ax_trees.h"
#include "tests/desktop/services/telemetry_fixture.h"

namespace quorbel {
namespace {

namespace p = platform;
using nlohmann::json;

constexpr std::int32_t kBrowser = 100;  // the browser application, owner of the window
constexpr std::int32_t kAudio = 101;    // its audio child, which holds the microphone
constexpr std::int32_t kSelf = 1;

json fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(std::getenv("QUORBEL_SOURCE_DIR")) / "data/accessibility" /
                   (name + ".json"));
  return json::parse(in);
}

// The poll as the shell runs it, every 0.7 s: deliver, observe, request.
class BrowserSiteTest : public test::TelemetryTest {
 protected:
  void SetUp() override {
    startWith(json{{"GlitchTipDSN", tracker.dsn()}});
    apps = p::SimRunningApplications({{kBrowser, "com.google.Chrome", "Chrome", true, "120.0"}});
    processes = p::SimProcessInfo({{kAudio, {"/opt/chrome/chrome", 0, kBrowser, std::nullopt}}});
    world.addProcess({kAudio, std::string("com.google.Chrome.helper"), true, true, {}, {}});
    ax.setTrusted(true);
    watcher = qor_watcher_new();
  }
  void TearDown() override {
    qor_watcher_free(watcher);
    TelemetryTest::TearDown();
  }

  void showTabs(const std::string& name, const std::function<void(json&)>& edit = {},
                std::int32_t pid = kBrowser) {
    json f = fixture(name);
    if (edit) edit(f);
    ax.setApplication(pid, p::loadAXApplication(f, name));
  }

  std::optional<std::string> coreSite() {
    QorSiteState state = qor_watcher_site_state(watcher);
    std::optional<std::string> site;
    if (state.site != nullptr) site = std::string(state.site);
    qor_string_free(state.site);
    return site;
  }

  BrowserSite& site() {
    if (!site_) {
      // As the shell does at start: the tracker tells the core whether tabs can be read.
      site_ = std::make_unique<BrowserSite>(facts, queue, port, &defaults);
      site_->attach(watcher);
    }
    return *site_;
  }

  // One poll; the core's event kind.
  int poll(bool recording = false) {
    const double now = clock.uptime();
    site().deliver(watcher, now, recording);
    MicMonitor monitor{{}, facts};
    auto holders = monitor.currentMicHolders(kSelf);
    QorEvent event = qor_watcher_observe(
        watcher, holders.candidate ? holders.candidate->name.c_str() : nullptr, true, now);
    site().request(watcher, now, holders.candidate);
    loop.advance(0.7);
    qor_string_free(event.app);
    return event.kind;
  }

  // Polls until a call starts; the number of polls it took, or -1.
  int pollsUntilStart(int limit) {
    for (int i = 1; i <= limit; ++i) {
      if (poll() == QOR_EVENT_STARTED) return i;
    }
    return -1;
  }

  QorMeta meta() { return qor_watcher_meta(watcher); }

  std::vector<std::string> crumbs() {
    Telemetry::event("конец", "test.end");
    std::vector<std::string> out;
    auto got = events();
    for (const auto& c : got.back().payload["breadcrumbs"]["values"]) {
      out.push_back(c["message"].get<std::string>());
    }
    return out;
  }

  p::ManualLoop loop{clock};
  std::shared_ptr<p::ManualQueue> queue = std::make_shared<p::ManualQueue>(loop);
  p::SimAudioWorld world{clock};
  p::SimAccessibility ax{&clock};
  p::SimProcessInfo processes;
  p::SimRunningApplications apps;
  DesktopFacts facts{&world, &processes, &apps, &ax, &clock};
  SiteQuestionPort port;
  QorWatcher* watcher = nullptr;
  std::unique_ptr<BrowserSite> site_;
};


TEST_F(BrowserSiteTest, ACallSiteInTheSelectedTabStartsTheCallWithItsSite) {
  showTabs("chromium_20_tabs_meet");
  const int polls = pollsUntilStart(6);
  ASSERT_GT(polls, 0);
  QorMeta m = meta();
  ASSERT_NE(m.site, nullptr);
  EXPECT_STREQ(m.site, "meet.google.com");
  EXPECT_EQ(m.source, 0) << "found through the capture marker";
  EXPECT_EQ(m.site_kind, QOR_SITE_CALL);
  qor_string_free(m.site);
  EXPECT_GT(ax.callCount("AXChildren"), 0);
  EXPECT_EQ(Telemetry::BrowserCtx::snapshot()["browser"], "com.google.Chrome.helper");
  EXPECT_EQ(Telemetry::BrowserCtx::snapshot()["browser_version"], "120.0");
}

TEST_F(BrowserSiteTest, ANotACallSiteStartsNothingAndIsCountedOncePerEpisode) {
  showTabs("chromium_20_tabs_chatgpt");
  EXPECT_EQ(pollsUntilStart(30), -1);
  std::vector<std::string> ops;
  for (const auto& e : events()) ops.push_back(e.payload["tags"]["op"].get<std::string>());
  EXPECT_GE(std::count(ops.begin(), ops.end(), "detect.site_denied"), 1);
  EXPECT_EQ(Telemetry::Stats::snapshot()["диктовок_отсечено"], 1);
  EXPECT_EQ(Telemetry::BrowserCtx::snapshot()["site_kind"], "not_call");
}

TEST_F(BrowserSiteTest, FirefoxAndUntrustedAreAnsweredAtOnceWithoutReading) {
  showTabs("chromium_20_tabs_meet");
  // However the desktop names Firefox: its bundle id, a distribution's
  // binary, the ESR package, the Snap's desktop id.
  for (const char* firefox : {"org.mozilla.firefox", "firefox", "firefox-esr", "firefox_firefox"}) {
    qor_watcher_free(watcher);
    watcher = qor_watcher_new();
    site_.reset();
    world.updateProcess(kAudio, [&](p::SimProcessSpec& s) { s.bundleID = firefox; });
    EXPECT_GT(pollsUntilStart(4), 0) << firefox << ": tabs that cannot be read do not hold the call back";
    for (int i = 0; i < 8; ++i) poll(true);
    EXPECT_EQ(ax.callCount(), 0) << firefox;
  }
  for (const auto& e : events()) EXPECT_NE(e.payload["tags"]["op"], "browser.ctx_miss");

  qor_watcher_free(watcher);
  watcher = qor_watcher_new();
  site_.reset();
  world.updateProcess(kAudio, [](p::SimProcessSpec& s) { s.bundleID = "com.google.Chrome.helper"; });
  ax.setTrusted(false);
  EXPECT_GT(pollsUntilStart(4), 0);
  EXPECT_EQ(ax.callCount(), 0);
  auto c = crumbs();
  EXPECT_EQ(std::count(c.begin(), c.end(),
                       "browser.ax_untrusted: браузер держит микрофон, вкладку прочитать нечем"),
            1);
}

TEST_F(BrowserSiteTest, TrustGrantedReachesTheCoreWithinFiveSeconds) {
  showTabs("chromium_20_tabs_meet");
  ax.setTrusted(false);
  site().attach(watcher);
  poll();
  const int checksAtStart = ax.trustChecks();
  ax.setTrusted(true);
  const double grantedAt = clock.uptime();
  while (ax.callCount("AXMainWindow") == 0 && clock.uptime() - grantedAt < 10) poll();
  EXPECT_LE(clock.uptime() - grantedAt, 5.0 + 0.7 + 0.7);
  EXPECT_LE(ax.trustChecks() - checksAtStart, 2) << "the trust is tested at most every 5 s";
  bool granted = false;
  for (const auto& e : events()) {
    if (e.payload["tags"]["op"] == "permission.ax") {
      EXPECT_EQ(e.payload["message"]["formatted"], "Универсальный доступ выдан");
      EXPECT_EQ(e.payload["extra"]["состояние"], "trusted");
      granted = true;
    }
  }
  EXPECT_TRUE(granted);
}

TEST_F(BrowserSiteTest, AReadForAnEarlierHolderIsDropped) {
  showTabs("chromium_20_tabs_meet");
  const MicHolder chrome{{1, kAudio, "com.google.Chrome.helper"}, "com.google.Chrome.helper"};
  const MicHolder edge{{2, 300, "com.microsoft.edgemac"}, "com.microsoft.edgemac"};
  double now = clock.uptime();
  qor_string_free(qor_watcher_observe(watcher, chrome.name.c_str(), true, now).app);
  site().request(watcher, now, chrome);  // starts the read; the queue has not run it yet
  ASSERT_EQ(ax.callCount(), 0);
  qor_string_free(qor_watcher_observe(watcher, edge.name.c_str(), true, now).app);
  site().request(watcher, now, edge);
  loop.runPending();  // the chrome read ends after the holder changed
  ASSERT_GT(ax.callCount(), 0);
  site().deliver(watcher, now, false);
  auto c = crumbs();
  EXPECT_EQ(std::count_if(c.begin(), c.end(),
                          [](const std::string& m) { return m.starts_with("контекст браузера"); }),
            0);
}

TEST_F(BrowserSiteTest, LinuxNamesOfChromiumBrowsersAreRead) {
  showTabs("chromium_20_tabs_meet");
  for (const char* name : {"chromium", "chrome", "msedge", "microsoft-edge-stable", "brave-browser",
                           "vivaldi-bin", "com.google.Chrome"}) {
    qor_watcher_free(watcher);
    watcher = qor_watcher_new();
    site_.reset();
    ax.resetCounts();
    world.updateProcess(kAudio, [&](p::SimProcessSpec& s) { s.bundleID = name; });
    ASSERT_GT(pollsUntilStart(6), 0) << name;
    EXPECT_GT(ax.callCount("AXChildren"), 0) << name;
    EXPECT_EQ(coreSite(), "meet.google.com") << name;
  }
}

// Browser A's read finishes in the poll where the microphone passes to
// browser B, and B's read is still under way at the next poll: what the
// core gets then must be B's page or nothing, never A's.
TEST_F(BrowserSiteTest, AReadFinishedForTheLastHolderIsNeverDeliveredForTheNext) {
  constexpr std::int32_t kOther = 200, kOtherAudio = 201;
  apps = p::SimRunningApplications({{kBrowser, "com.google.Chrome", "Chrome", true, "120.0"},
                                    {kOther, "brave-browser", "Brave", true, "1.60"}});
  processes = p::SimProcessInfo({{kAudio, {"/opt/chrome/chrome", 0, kBrowser, std::nullopt}},
                                 {kOtherAudio, {"/opt/brave/brave", 0, kOther, std::nullopt}}});
  showTabs("chromium_20_tabs_meet");                     // A: a call
  showTabs("chromium_20_tabs_chatgpt", {}, kOther);      // B: no call
  const MicHolder a{{1, kAudio, "com.google.Chrome.helper"}, "com.google.Chrome.helper"};
  const MicHolder b{{2, kOtherAudio, "brave"}, "brave"};
  auto observe = [&](const MicHolder& h) {
    qor_string_free(qor_watcher_observe(watcher, h.name.c_str(), true, clock.uptime()).app);
  };

  observe(a);
  site().request(watcher, clock.uptime(), a);  // A's read is queued
  ASSERT_EQ(ax.callCount(), 0);
  // The poll: deliver finds nothing yet, A's read ends, the holder is B,
  // whose read starts.
  site().deliver(watcher, clock.uptime(), false);
  loop.runPending();
  ASSERT_GT(ax.callCount(), 0) << "A's window was read";
  ax.resetCounts();
  observe(b);
  site().request(watcher, clock.uptime(), b);
  ASSERT_EQ(ax.callCount(), 0) << "B's read has not run";

  clock.advance(0.7);  // the next poll, B's read still running
  site().deliver(watcher, clock.uptime(), false);
  observe(b);
  EXPECT_EQ(coreSite(), std::nullopt) << "A's page was handed over as B's";
  QorMeta m = meta();
  EXPECT_EQ(m.site, nullptr);
  qor_string_free(m.site);

  loop.runPending();  // B's read ends
  ASSERT_GT(ax.callCount(), 0);
  clock.advance(0.7);
  site().deliver(watcher, clock.uptime(), false);
  observe(b);
  EXPECT_EQ(coreSite(), "chatgpt.com");
}

TEST_F(BrowserSiteTest, FiveReadsWithoutAMarkerAreReportedOnce) {
  showTabs("chromium_20_tabs_meet", [](json& f) {
    // The same window, but no tab shows the capture suffix.
    f["windows"][0]["AXChildren"][0]["AXChildren"][0]["AXChildren"][0]["AXChildren"][7]["AXTitle"] = "Meet";
  });
  for (int i = 0; i < 30; ++i) poll();
  int misses = 0;
  for (const auto& e : events()) {
    if (e.payload["tags"]["op"] != "browser.ctx_miss") continue;
    ++misses;
    EXPECT_EQ(e.payload["extra"]["браузер"], "com.google.Chrome.helper");
    EXPECT_EQ(e.payload["extra"]["поле_в_фокусе"], false);
  }
  EXPECT_EQ(misses, 1);
  EXPECT_EQ(Telemetry::Stats::snapshot()["контекст_не_прочитан"], 1);
}

TEST_F(BrowserSiteTest, AReadOverItsBudgetIsReported) {
  showTabs("chromium_20_tabs_meet", [](json& f) {
    f["windows"][0]["AXChildren"][0]["AXChildren"][0]["hang"] = json::array({"AXRole"});
  });
  ax.setCallCost(0.0005);  // a D-Bus round trip each; the hang alone ends right at the deadline
  for (int i = 0; i < 4; ++i) poll();
  std::vector<json> timeouts;
  for (const auto& e : events()) {
    if (e.payload["tags"]["op"] == "browser.ctx_timeout") timeouts.push_back(e.payload["extra"]);
  }
  ASSERT_FALSE(timeouts.empty());
  EXPECT_EQ(timeouts[0]["шаг"], "tabs");
  EXPECT_GE(timeouts[0]["мс"].get<int>(), 250);
}

TEST_F(BrowserSiteTest, AsksAboutAnUnknownSiteWhenTheCoreAgrees) {
  int shows = 0;
  std::optional<double> lastAsk;
  std::vector<std::string> asked;
  port.siteShows = [&](const std::string&) { return std::int64_t{shows}; };
  port.siteLastAskAt = [&] { return lastAsk; };
  port.ask = [&](const std::string& s, std::function<void(bool)> done) {
    asked.push_back(s);
    done(true);
  };
  port.noteSiteShown = [&](const std::string&, p::Clock::WallTime) { ++shows; };
  const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
  struct Case {
    const char* name;
    CallSite meta;
    std::optional<double> lastAsk;
    bool asks;
  };
  const Case cases[] = {
      {"found by title", {0, 1, "rare.example"}, std::nullopt, false},
      {"a catalogue site", {1, 0, "meet.google.com"}, std::nullopt, false},
      {"no site", {0, 0, std::nullopt}, std::nullopt, false},
      {"asked 60 s ago", {0, 0, "rare.example"}, now - 60, false},
      {"never asked: -1 lifts the spacing", {0, 0, "rare.example"}, std::nullopt, true},
      {"the same site again in this call", {0, 0, "rare.example"}, std::nullopt, false},
      {"another site, last asked 200 s ago", {0, 0, "other.example"}, now - 200, true},
  };
  for (const auto& c : cases) {
    lastAsk = c.lastAsk;
    EXPECT_EQ(site().maybeAsk(c.meta, 0, true), c.asks) << c.name;
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"rare.example", "other.example"}));
  EXPECT_EQ(site().askedFor, "other.example");
  EXPECT_EQ(Telemetry::Stats::snapshot()["вопросов_про_сайт"], 2);
  int questions = 0;
  for (const auto& e : events()) {
    if (e.payload["tags"]["op"] != "detect.site_question") continue;
    ++questions;
    EXPECT_EQ(e.payload["extra"]["сайт"], "unknown-site");
    EXPECT_EQ(e.payload["extra"]["доставлен"], true);
    EXPECT_EQ(e.payload["extra"]["режим"], "semi");
  }
  EXPECT_GE(questions, 1) << "the second may be held back by the telemetry gate";

  // A question that could not be delivered is not counted, and not asked again.
  port.ask = [](const std::string&, std::function<void(bool)> done) { done(false); };
  site_.reset();
  EXPECT_TRUE(site().maybeAsk({0, 0, "third.example"}, 0, true));
  EXPECT_FALSE(site().maybeAsk({0, 0, "third.example"}, 0, true));
  EXPECT_EQ(shows, 2);
}

TEST_F(BrowserSiteTest, PageContentNeverReachesTheErrorTracker) {
  showTabs("chromium_20_tabs_meet", [](json& f) {
    auto& tabs = f["windows"][0]["AXChildren"][0]["AXChildren"][0]["AXChildren"][0]["AXChildren"];
    tabs[7]["AXTitle"] = "PLANTEDTOKEN secret plan - Microphone recording";
    tabs[3]["AXTitle"] = "PLANTEDTOKEN other tab";
    f["windows"][0]["AXChildren"][0]["AXChildren"][1]["AXChildren"][2]["AXChildren"][0]["AXValue"] =
        "plantedtoken.example/PLANTEDTOKEN?q=PLANTEDTOKEN";
  });
  port.ask = [](const std::string&, std::function<void(bool)> done) { done(true); };
  for (int i = 0; i < 12; ++i) {
    poll(i > 4);
    QorMeta m = meta();
    site().maybeAsk({m.site_kind, m.source, m.site ? std::optional<std::string>(m.site) : std::nullopt},
                    i * 0.7, true);
    qor_string_free(m.site);
  }
  crumbs();
  const std::string bodies = tracker.allBodies();
  EXPECT_NE(bodies.find("unknown-site"), std::string::npos) << "the site was reported in its safe form";
  std::string lower = bodies;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(lower.find("plantedtoken"), std::string::npos);
}

TEST_F(BrowserSiteTest, TheSiteQuestionCountsInTheChoiceStore) {
  AppChoiceStore choices(defaults, clock);
  choices.setSite(AppChoice::never, "never.example");
  port = SiteQuestionPort::over(choices, [](const std::string&, std::function<void(bool)> done) {
    done(true);
  });
  EXPECT_FALSE(site().maybeAsk({0, 0, "never.example"}, 0, true)) << "a site with a choice";
  EXPECT_TRUE(site().maybeAsk({0, 0, "rare.example"}, 0, true));
  EXPECT_EQ(choices.siteShows("rare.example"), 1);
  ASSERT_TRUE(choices.siteLastAskAt());
  site().askedFor.reset();  // a new call
  EXPECT_FALSE(site().maybeAsk({0, 0, "other.example"}, 0, true)) << "within 120 s of the last";
}

TEST_F(BrowserSiteTest, AWorldFileDrivesABrowserCall) {
  // What the demo runs on: the world's processes, applications, process
  // facts and accessibility trees, installed as the services chosen at start.
  const auto file =
      std::filesystem::path(std::getenv("QUORBEL_SOURCE_DIR")) / "data/audio/browser_call.json";
  std::ifstream in(file);
  const json worldFile = json::parse(in);
  auto audio = std::make_shared<p::SimAudioWorld>(clock);
  audio->load(worldFile, file.parent_path());
  auto installed = p::installSimWorldFacts(worldFile, file.parent_path(), &clock);
  facts = DesktopFacts{audio.get(), nullptr, nullptr, nullptr, &clock};
  ASSERT_GT(pollsUntilStart(6), 0);
  QorMeta m = meta();
  ASSERT_NE(m.site, nullptr);
  EXPECT_STREQ(m.site, "meet.google.com");
  qor_string_free(m.site);
  EXPECT_GT(installed->callCount(), 0);
  EXPECT_EQ(callDisplayName("com.google.Chrome.helper", 5101, std::string("meet.google.com")),
            "Google Meet");
}

TEST(BrowserNames, DisplayNamesAndSites) {
  p::SimRunningApplications apps({{42, "us.zoom.xos", "zoom.us", true, ""}});
  EXPECT_EQ(callDisplayName("com.google.Chrome", 7, std::string("meet.google.com"), apps), "Google Meet");
  EXPECT_EQ(callDisplayName("com.google.Chrome", 7, std::string("rare.example"), apps), "browser");
  EXPECT_EQ(callDisplayName("com.google.Chrome", 7, std::nullopt, apps), "browser");
  EXPECT_EQ(callDisplayName("us.zoom.xos", 42, std::nullopt, apps), "zoom.us");
  EXPECT_EQ(callDisplayName("us.zoom.xos", 43, std::nullopt, apps), "") << "no longer running";
  EXPECT_EQ(siteServiceName("meet.google.com"), "Google Meet");
  EXPECT_EQ(siteServiceName("rare.example"), std::nullopt);
  EXPECT_EQ(telemetrySite(std::string("rare.example")), "unknown-site");
  EXPECT_EQ(telemetrySite(std::string("zoom.us")), "zoom.us");
  EXPECT_EQ(telemetrySite(std::nullopt), "none");
}

}  // namespace
}  // namespace quorbel
