// The accessibility probes on simulated trees: what they press, list and
// dump, the enhanced interface put back, texts cut by grapheme, and reports
// that always parse.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/diagnostics/ax_probes.h"
#include "desktop/diagnostics/ax_watch.h"
#include "desktop/diagnostics/site_test.h"
#include "platform/runloop/manual_loop.h"
#include "platform/accessibility/sim/sim_accessibility.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/clock.h"
#include "platform/workspace/sim_running_applications.h"
#include "tests/support/temp_dir.h"

namespace quorbel::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace p = platform;
using nlohmann::json;

constexpr std::int32_t kPid = 4242;

json fixture() {
  return json::parse(R"({"windows": [{
    "AXRole": "AXWindow", "AXTitle": "Main",
    "AXChildren": [
      {"AXRole": "AXWebArea", "AXDescription": "page",
       "AXChildren": [{"AXRole": "AXButton", "AXTitle": "Join"}]},
      {"AXRole": "AXGroup", "AXIdentifier": "toolbar-1",
       "AXChildren": [
         {"AXRole": "AXRadioButton", "AXSubrole": "AXTabButton", "AXTitle": "Tab 👩‍👩‍👧‍👦 one",
          "AXSelected": true},
         {"AXRole": "AXButton", "AXDescription": "Join"}]}
    ]}]})");
}

class AxProbes : public ::testing::Test {
 protected:
  AxProbes() : world(p::SystemClock::shared()) {
    ctx.out = &out;
    ctx.err = &err;
    ctx.sleeper = [this](double s) { slept += s; };
    ax.setTrusted(true);
    ax.setApplication(kPid, p::loadAXApplication(fixture(), "test"));
    probe.ctx = &ctx;
    probe.facts.hal = &world;
    probe.facts.accessibility = &ax;
    probe.facts.apps = &apps;
    probe.ownPid = 1;
    p::SimProcessSpec call;
    call.pid = 77;
    call.bundleID = "org.example.call";
    call.runningInput = true;
    world.addProcess(call);
  }
  json report(const fs::path& file) { return json::parse(test::readFile(file)); }

  test::TempDir dir;
  p::SimAudioWorld world;
  p::SimAccessibility ax;
  p::SimRunningApplications apps{{{kPid, "org.mozilla.firefox", "Firefox", true, ""}}};
  std::ostringstream out, err;
  DiagnosticContext ctx;
  AxProbeContext probe;
  double slept = 0;
};

TEST_F(AxProbes, ClickPressesTheButtonOutsidePageContents) {
  EXPECT_EQ(runAxClick(probe, "org.mozilla.firefox", "Join", dir / "click.json"), 0);
  EXPECT_EQ(test::readFile(dir / "click.json"), R"({"pressed":true})");
  EXPECT_EQ(ax.performedActions(), std::vector<std::string>{"4242:AXPress"});
  EXPECT_DOUBLE_EQ(slept, 0.8);

  EXPECT_EQ(runAxClick(probe, "org.mozilla.firefox", "Leave", dir / "click.json"), 1);
  EXPECT_EQ(test::readFile(dir / "click.json"), R"({"pressed":false})");
  EXPECT_EQ(runAxClick(probe, "org.example.none", "Join", dir / "click.json"), 2);
  EXPECT_EQ(test::readFile(dir / "click.json"), R"({"pressed":false,"why":"not running"})");
}

TEST_F(AxProbes, ProbeListsTheTreeAndPutsTheEnhancedInterfaceBack) {
  EXPECT_EQ(runAxProbe(probe, "org.mozilla.firefox", dir / "probe.json"), 0);
  const json r = report(dir / "probe.json");
  EXPECT_EQ(r["mic_holders"], json::array({"77 org.example.call"}));
  EXPECT_EQ(r["pid"], kPid);
  EXPECT_EQ(r["trusted"], true);
  const auto tree = r["tree"].get<std::vector<std::string>>();
  ASSERT_GE(tree.size(), 5u);
  EXPECT_EQ(tree[0], "== окно");
  EXPECT_EQ(tree[1], "AXWindow Title=Main");
  EXPECT_EQ(tree[2], "  AXWebArea Description=page");  // page contents stay unread
  EXPECT_EQ(tree[3], "  AXGroup Identifier=toolbar-1");
  EXPECT_EQ(tree[4].rfind("    AXRadioButton/AXTabButton Title=Tab 👩‍👩‍👧‍👦 one | Selected=1", 0), 0u)
      << tree[4];
  EXPECT_EQ(tree[5].rfind("      attrs: AXChildren,", 0), 0u) << tree[5];
  // Switched on for the walk and back off after it.
  EXPECT_EQ(ax.attributeWrites(),
            (std::vector<std::string>{"4242:AXEnhancedUserInterface=true",
                                      "4242:AXEnhancedUserInterface=false"}));

  // Already on: left on, never written.
  auto app = p::loadAXApplication(fixture(), "test");
  app.attributes["AXEnhancedUserInterface"] = true;
  ax.setApplication(kPid, app);
  EXPECT_EQ(runAxProbe(probe, "org.mozilla.firefox", dir / "probe.json"), 0);
  EXPECT_EQ(ax.attributeWrites().size(), 2u);

  EXPECT_EQ(runAxProbe(probe, "org.example.none", dir / "probe.json"), 2);
  EXPECT_EQ(report(dir / "probe.json")["app"], "not running");
}

TEST_F(AxProbes, AttrsDumpsMatchesByIdentifierOrRole) {
  EXPECT_EQ(runAxAttrs(probe, "org.mozilla.firefox", "toolbar", dir / "attrs.json"), 0);
  const auto lines = report(dir / "attrs.json")["lines"].get<std::vector<std::string>>();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "#### окно: Main");
  EXPECT_EQ(lines[1], "== /AXWindow/AXGroup id=toolbar-1");
  EXPECT_EQ(lines[2], "   AXChildren = <2 элементов>");

  EXPECT_EQ(runAxAttrs(probe, "org.mozilla.firefox", "AXButton", dir / "attrs.json"), 0);
  const auto buttons = report(dir / "attrs.json")["lines"].get<std::vector<std::string>>();
  // The button inside the page is never reached.
  EXPECT_EQ(std::count_if(buttons.begin(), buttons.end(),
                          [](const std::string& l) { return l.rfind("== ", 0) == 0; }),
            1);
}

class BrowserProbes : public AxProbes {
 protected:
  static constexpr std::int32_t kChrome = 5000;
  BrowserProbes() {
    std::ifstream in(fs::path(std::getenv("QUORBEL_SOURCE_DIR")) /
                     "data/accessibility/chromium_20_tabs_meet.json");
    ax.setApplication(kChrome, p::loadAXApplication(json::parse(in), "meet"));
    browsers = p::SimRunningApplications({{kChrome, "com.google.Chrome", "Chrome", true, ""}});
    probe.facts.apps = &browsers;
    probe.facts.clock = &clock;
    ctx.sleeper = [this](double s) { clock.advance(s); };
  }
  p::SimRunningApplications browsers;
  p::ManualClock clock;
};

TEST_F(BrowserProbes, DumpReadsTheTabsOnceAndNeedsTrust) {
  EXPECT_EQ(runAxDump(probe, dir / "dump.json"), 0);
  const json r = report(dir / "dump.json");
  EXPECT_EQ(r["tabs"].size(), 20u);
  EXPECT_GE(r["selected"].get<int>(), 0);
  EXPECT_EQ(r["step"], "");
  EXPECT_EQ(r["trusted"], true);

  ax.setTrusted(false);
  EXPECT_EQ(runAxDump(probe, dir / "dump.json"), 2);
  EXPECT_EQ(test::readFile(dir / "dump.json"), R"({"chrome":true,"trusted":false})");
  probe.facts.apps = &apps;
  EXPECT_EQ(runAxDump(probe, dir / "dump.json"), 2);
  EXPECT_EQ(test::readFile(dir / "dump.json"), R"({"chrome":false,"trusted":false})");
}

TEST_F(BrowserProbes, WatchWritesALineOnlyWhenSomethingChanges) {
  EXPECT_EQ(runAxWatch(probe, "com.google.Chrome", 0, dir / "watch.json"), 0);
  EXPECT_EQ(test::readFile(dir / "watch.json"), R"({"lines":[]})");

  EXPECT_EQ(runAxWatch(probe, "com.google.Chrome", 3, dir / "watch.json"), 0);
  const auto lines = report(dir / "watch.json")["lines"].get<std::vector<std::string>>();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("0.2 held=false active=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" omnibox="), std::string::npos) << lines[0];

  // A browser that is not running adds no line.
  EXPECT_EQ(runAxWatch(probe, "org.example.none", 1, dir / "watch.json"), 0);
  EXPECT_EQ(test::readFile(dir / "watch.json"), R"({"lines":[]})");
}

TEST(AxTexts, CutByGraphemeAndInvalidUtf8Replaced) {
  EXPECT_EQ(cutGraphemes("👩‍👩‍👧‍👦abc", 2), "👩‍👩‍👧‍👦a");
  EXPECT_EQ(cutGraphemes("e\xcc\x81tude", 1), "e\xcc\x81");
  EXPECT_EQ(cutGraphemes("ok\xff\xfe", 10), "ok\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(AxReports, SortedKeysReplacedBytesAndFailuresTold) {
  test::TempDir dir;
  std::ostringstream out, err;
  DiagnosticContext ctx;
  ctx.out = &out;
  ctx.err = &err;
  writeReport(ctx, dir / "r.json", json{{"b", 1}, {"a", "bad \xff"}});
  EXPECT_EQ(test::readFile(dir / "r.json"), "{\"a\":\"bad \xef\xbf\xbd\",\"b\":1}");
  writeReport(ctx, dir / "missing" / "r.json", json::object());
  EXPECT_NE(err.str().find("не записал отчёт"), std::string::npos);
  fs::create_directories(dir / "taken.json");
  writeReport(ctx, dir / "taken.json", json::object());
  EXPECT_TRUE(fs::is_directory(dir / "taken.json"));
}

TEST_F(BrowserProbes, SiteTestReportsTheCallTheCoreStartsAndKeepsThirtyLines) {
  p::ManualLoop loop{clock};
  ctx.sleeper = [&](double s) { loop.advance(s); };
  auto reader = std::make_shared<p::ManualQueue>(loop);

  // No time: no pass, and the keys sorted.
  EXPECT_EQ(runSiteTest(probe, 0, dir / "site.json", reader), 0);
  const std::string none = test::readFile(dir / "site.json");
  EXPECT_TRUE(none.starts_with(R"({"browser_seen":false,"ctx":{)")) << none;
  EXPECT_TRUE(none.ends_with(R"("started":false,"trace":[],"trusted":true})")) << none;

  // A minute without a browser on the microphone: the last 30 passes.
  EXPECT_EQ(runSiteTest(probe, 60, dir / "site.json", reader), 0);
  json r = report(dir / "site.json");
  EXPECT_EQ(r["started"], false);
  EXPECT_EQ(r["browser_seen"], false);
  ASSERT_EQ(r["trace"].size(), 30u);
  EXPECT_EQ(r["trace"].back(), "60.2 holder=- out=false kind=-1 site=- ev=0");
  EXPECT_EQ(r["trace"].front(), "39.9 holder=- out=false kind=-1 site=- ev=0");

  // Chrome on the microphone and playing, its Meet tab marked: the tab read
  // asked for in one pass reaches the core in the next, which starts.
  p::SimProcessSpec chrome;
  chrome.pid = kChrome;
  chrome.bundleID = "com.google.Chrome";
  chrome.runningInput = true;
  chrome.runningOutput = true;
  world.addProcess(chrome);
  EXPECT_EQ(runSiteTest(probe, 15, dir / "site.json", reader), 0);
  r = report(dir / "site.json");
  EXPECT_EQ(r["browser_seen"], true);
  EXPECT_EQ(r["started"], true) << r.dump();
  EXPECT_EQ(r["holder"], "com.google.Chrome");
  EXPECT_EQ(r["site"], "meet.google.com");
  EXPECT_EQ(r["site_kind"], 1);
  EXPECT_EQ(r["source"], 0);
  EXPECT_EQ(r["after_secs"], 1);
  ASSERT_EQ(r["trace"].size(), 2u);
  EXPECT_EQ(r["trace"][1], "1.4 holder=com.google.Chrome out=true kind=1 site=meet.google.com ev=1");
  EXPECT_EQ(r["ctx"]["ax_permission"], "trusted");
  EXPECT_EQ(r["ctx"]["site_kind"], "call");
}

}  // namespace
}  // namespace quorbel::diagnostics
