#include <gtest/gtest.h>

#include "desktop/detection/browser_context_reader.h"
#include "platform/process/proc_process_info.h"
#include "platform/process/sim_process_info.h"
#include "platform/workspace/proc_running_applications.h"
#include "tests/support/temp_dir.h"
#include "platform/runloop/clock.h"
#include "platform/workspace/sim_running_applications.h"
#include "tests/desktop/detection/ax_trees.h"

namespace quorbel {
namespace {

namespace p = platform;
using test::axApp;
using test::axNode;
using test::axTab;
using test::AXNodePtr;

constexpr std::int32_t kPid = 500;

class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() { ax.setTrusted(true); }

  BrowserReadResult readWindow(AXNodePtr window, bool media = false) {
    ax.setApplication(kPid, axApp(std::move(window)));
    ax.resetCounts();
    return BrowserContextReader::read(facts, kPid, media);
  }

  p::ManualClock clock;
  p::SimAccessibility ax{&clock};
  p::SimProcessInfo processes;
  p::SimRunningApplications apps;
  DesktopFacts facts{nullptr, &processes, &apps, &ax, &clock};
};

AXNodePtr tabStrip(std::vector<AXNodePtr> tabs) { return axNode("AXTabGroup", {}, std::move(tabs)); }

TEST_F(ReaderTest, FindsTheWindow) {
  auto win = [](const std::string& tab) { return axNode("AXWindow", {}, {tabStrip({axTab(tab)})}); };
  struct Case {
    const char* name;
    std::optional<std::size_t> main, focused;
    std::vector<AXNodePtr> windows;
    std::vector<std::string> tabs;
    std::optional<std::string> step;
  };
  const std::vector<Case> cases = {
      {"main window first", 1, 0, {win("a"), win("b")}, {"b"}, "omnibox"},
      {"focused when no main", std::nullopt, 1, {win("a"), win("b")}, {"b"}, "omnibox"},
      {"first of the list when neither", std::nullopt, std::nullopt, {win("a"), win("b")}, {"a"}, "omnibox"},
      {"no window at all", std::nullopt, std::nullopt, {}, {}, "window"},
  };
  for (const auto& c : cases) {
    p::SimAXApplication app;
    app.windows = c.windows;
    app.mainWindow = c.main;
    app.focusedWindow = c.focused;
    ax.setApplication(kPid, app);
    auto result = BrowserContextReader::read(facts, kPid, false);
    EXPECT_EQ(result.read.tabs, c.tabs) << c.name;
    EXPECT_EQ(result.step, c.step) << c.name;
    EXPECT_FALSE(result.timedOut) << c.name;
  }
  // A process without an accessible application reads as no window.
  auto gone = BrowserContextReader::read(facts, 9999, false);
  EXPECT_EQ(gone, (BrowserReadResult{BrowserContextReader::emptyRead(), 0, false, "window"}));
}

TEST_F(ReaderTest, CutsDeepAndLargeTreesWithoutTimingOut) {
  // A chain of groups 20 deep with a tab strip at its bottom: children are
  // read down to depth 11, so the deep strip is never seen.
  AXNodePtr bottom = tabStrip({axTab("deep")});
  for (int i = 0; i < 20; ++i) bottom = axNode("AXGroup", {}, {bottom});
  auto deep = readWindow(axNode("AXWindow", {}, {tabStrip({axTab("top", 1.0)}), bottom}));
  EXPECT_EQ(deep.read.tabs, std::vector<std::string>{"top"});
  EXPECT_EQ(deep.read.selected, 0);
  EXPECT_FALSE(deep.timedOut);
  EXPECT_EQ(ax.callCount("AXRole"), 1 + 1 + 1 + 12) << "window, strip, tab and groups at depths 1..12";

  std::vector<AXNodePtr> many;
  for (int i = 0; i < 500; ++i) many.push_back(axTab("t" + std::to_string(i)));
  auto large = readWindow(axNode("AXWindow", {}, {tabStrip(many)}));
  EXPECT_EQ(large.read.tabs.size(), 398u) << "400 elements: the window, the strip and 398 tabs";
  EXPECT_FALSE(large.timedOut);
}

TEST_F(ReaderTest, ATreeThatListsAnElementTwiceOrItsOwnAncestorIsReadOncePerElement) {
  // A tree from another process can point back up or list one element
  // twice; the walk must neither loop nor count a tab twice.
  auto tab = axTab("call", 1.0);
  auto strip = tabStrip({tab, tab, axTab("notes")});
  auto group = axNode("AXGroup", {}, {strip});
  auto window = axNode("AXWindow", {}, {group});
  group->children.push_back(group);   // its own child
  strip->children.push_back(window);  // the window again, below itself
  auto read = readWindow(window);
  EXPECT_EQ(read.read.tabs, (std::vector<std::string>{"call", "notes"}));
  EXPECT_EQ(read.read.selected, 0);
  EXPECT_FALSE(read.timedOut);
  EXPECT_EQ(ax.callCount("AXRole"), 4 + 1) << "window, group, strip, two tabs: each once";
  group->children.clear();  // the shared pointers' cycle, undone so the nodes are freed
  strip->children.clear();
}

TEST_F(ReaderTest, DeadlineGivesTheEmptyReadAndItsStep) {
  std::vector<AXNodePtr> tabs;
  for (int i = 0; i < 60; ++i) tabs.push_back(axTab("t"));
  auto window = axNode("AXWindow", {}, {tabStrip(tabs)});

  ax.setCallCost(0.3);  // finding the window alone uses up the budget
  auto early = readWindow(window);
  EXPECT_EQ(early, (BrowserReadResult{BrowserContextReader::emptyRead(), 300, true, "window"}));

  ax.setCallCost(0.002);  // seven reads per tab: the budget ends among the tabs
  auto late = readWindow(window);
  EXPECT_TRUE(late.timedOut);
  EXPECT_EQ(late.step, "tabs");
  EXPECT_EQ(late.read, BrowserContextReader::emptyRead());
  EXPECT_GE(late.ms, 250);
  EXPECT_LT(late.ms, 270);
}

TEST_F(ReaderTest, AHangCostsTheMessagingTimeout) {
  auto window = axNode("AXWindow", {}, {tabStrip({axTab("a")})});
  window->hangs.insert("AXChildren");
  auto result = readWindow(window);
  EXPECT_EQ(ax.messagingTimeout(kPid), 0.25);
  EXPECT_EQ(result.ms, 250);
  EXPECT_FALSE(result.timedOut) << "the budget is only checked between calls";
  EXPECT_EQ(result.step, "tabs");
}

TEST_F(ReaderTest, ReadsLeavesAsCheaplyAsTheyAllow) {
  auto plain = axNode("AXButton", {{"AXIdentifier", std::string("reload")},
                                   {"AXTitle", std::string("Reload")}});
  auto indicator = axNode("AXButton", {{"AXIdentifier", std::string("UnifiedField._audioIndicator")},
                                       {"AXDescription", std::string("Mute this tab")}});
  auto address = axNode("AXTextField", {{"AXValue", std::string("zoom.us/j/1")}, {"AXFocused", true}});
  auto active = axTab("Call", 1.0);
  active->children = {axNode("AXButton", {{"AXTitle", std::string("Mute")},
                                          {"AXDescription", std::string("Microphone")}}),
                      axNode("AXImage", {{"AXTitle", std::string("not a button")}})};
  // A strip's own buttons (a new-tab button) are nothing the parse uses.
  auto newTab = axNode("AXButton", {{"AXIdentifier", std::string("new-tab")}, {"AXTitle", std::string("New Tab")}});
  auto window = axNode("AXWindow", {}, {tabStrip({axTab("Other", 0.0), active, newTab}),
                                        axNode("AXToolbar", {}, {plain, address, indicator})});
  auto result = readWindow(window);
  EXPECT_EQ(result.read.tabs, (std::vector<std::string>{"Other", "Call\x1FMute\x1FMicrophone"}));
  EXPECT_EQ(result.read.selected, 1);
  EXPECT_EQ(result.read.omnibox, "zoom.us/j/1");
  EXPECT_TRUE(result.read.omniboxFocused);
  EXPECT_EQ(result.step, std::nullopt);
  EXPECT_EQ(ax.callCount("AXIdentifier"), 2) << "the tool bar's plain button and indicator only";
  EXPECT_EQ(ax.callCount("AXFocused"), 1) << "the address field's only";
  EXPECT_EQ(ax.callCount("AXDescription"), 2 + 1 + 1 + 1)
      << "two tabs, the address field, the indicator, the active tab's button";
  EXPECT_EQ(ax.callCount("AXTitle"), 2 + 1 + 1) << "never a plain button's";

  // Safari's indicator stands in for the tab strip in media mode.
  auto safari = readWindow(axNode("AXWindow", {}, {axNode("AXToolbar", {}, {address, indicator})}), true);
  EXPECT_EQ(safari.read.tabs, std::vector<std::string>{"tab\x1EMute this tab"});
}

TEST_F(ReaderTest, FindsTheWindowOwner) {
  apps = p::SimRunningApplications({{100, "com.google.Chrome", "Chrome", true, "120.0"},
                                    {200, "com.google.Chrome.canary", "Canary", true, ""},
                                    {210, "com.google.Chrome.beta", "Beta", false, ""},
                                    {300, "com.apple.Safari", "Safari", true, "17.1"}});
  processes = p::SimProcessInfo({{101, {"", 0, 100, std::nullopt}},
                                 {102, {"", 0, 101, std::nullopt}},
                                 {301, {"", 0, 1, 300}},
                                 {302, {"", 0, 1, 302}},
                                 {400, {"", 0, 401, std::nullopt}}});
  // 400 → 401 → ... → 409, then the browser: eight parents up, one too many.
  std::map<std::int32_t, p::SimProcessInfo::Facts> chain;
  for (std::int32_t pid = 400; pid < 409; ++pid) chain[pid] = {"", 0, pid + 1, std::nullopt};
  chain[409] = {"", 0, 100, std::nullopt};
  p::SimProcessInfo chained(chain);

  struct Case {
    const char* name;
    std::int32_t holder;
    const char* holderBundle;
    const char* bundleID;
    const p::ProcessInfo* info;
    std::optional<std::int32_t> owner;
  };
  const Case cases[] = {
      {"the holder itself", 100, "com.google.Chrome", "com.google.Chrome", &processes, 100},
      {"a helper's regular grandparent", 102, "", "com.google.Chrome", &processes, 100},
      {"a WebKit helper's responsible application", 301, "com.apple.WebKit.GPU", "com.apple.Safari",
       &processes, 300},
      {"responsible is itself: by bundle", 302, "com.apple.WebKit.GPU", "com.apple.safari", &processes, 300},
      {"too many parents: the longest regular bundle match", 400, "", "COM.GOOGLE.CHROME", &chained, 200},
      {"nothing matches", 999, "", "org.example", &processes, std::nullopt},
  };
  for (const auto& c : cases) {
    DesktopFacts f{nullptr, c.info, &apps, &ax, &clock};
    EXPECT_EQ(BrowserContextReader::windowOwnerPID(f, c.holder, c.holderBundle, c.bundleID), c.owner)
        << c.name;
  }
  EXPECT_EQ(BrowserContextReader::version(facts, 100), "120.0");
  EXPECT_EQ(BrowserContextReader::version(facts, 999), "");
}

TEST_F(ReaderTest, FindsTheBrowserBehindItsUtilityChildOnLinux) {
  // A fake /proc: the browser (in its own application scope) and its audio
  // utility child, which is the process holding the microphone.
  test::TempDir dir;
  namespace fs = std::filesystem;
  const std::string scope = "0::/user.slice/app.slice/app-gnome-org.chromium.Chromium-77.scope\n";
  for (auto [pid, parent] : {std::pair{4000, 1}, std::pair{4010, 4000}}) {
    fs::path proc = dir / "proc" / std::to_string(pid);
    fs::create_directories(proc);
    test::writeFile(proc / "stat", std::to_string(pid) + " (chromium) S " + std::to_string(parent) + " 0\n");
    test::writeFile(proc / "cgroup", scope);
    fs::create_symlink("/usr/lib/chromium/chromium", proc / "exe");
  }
  fs::create_directories(dir / "share/applications");
  test::writeFile(dir / "share/applications/org.chromium.Chromium.desktop",
                  "[Desktop Entry]\nType=Application\nName=Chromium\nExec=chromium %U\n");
  p::ProcProcessInfo info(dir / "proc");
  p::ProcRunningApplications running(dir / "proc", {{dir / "share"}, {}, {}});
  DesktopFacts linux{nullptr, &info, &running, &ax, &clock};
  EXPECT_EQ(BrowserContextReader::windowOwnerPID(linux, 4010, "", "org.chromium.Chromium.utility"), 4000);
  EXPECT_EQ(BrowserContextReader::version(linux, 4000), "") << "desktop entries carry no version";
}

}  // namespace
}  // namespace quorbel
