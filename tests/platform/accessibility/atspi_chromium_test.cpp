// A real Chromium read over the accessibility bus. Runs under
// with_chromium_desktop.sh, which gives it an X server, a session bus and the
// accessibility bus of its own.
#include <dbus/dbus.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accessibility/atspi/a11y_bus.h"
#include "platform/accessibility/atspi/atspi_accessibility.h"
#include "tests/support/a11y_switch.h"
#include "tests/support/chromium_browser.h"
#include "tests/support/loopback_server.h"

namespace quorbel::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* callHost = "call.quorbel-selftest.localhost";
constexpr const char* marker = " - Microphone recording";
// How long the accessibility bus launcher, another process, may take to say
// where the switch stands: a second is missed on a loaded machine.
constexpr int launcherAnswerMs = 10000;

std::string page(const std::string& title, bool call) {
  std::string body = "<!doctype html><title>" + title + "</title><h1>" + title + "</h1>";
  if (call) body += "<script>navigator.mediaDevices.getUserMedia({audio:true}).then(s=>{window.s=s;});</script>";
  return body;
}

struct WindowRead {
  std::vector<std::string> tabs;
  std::vector<AXElement> tabElements;
  int selected = -1;
  std::optional<std::string> address;
  bool tabValue = false;  // a tab answered "AXValue"
  bool failed = false;    // a call failed on the way
};

// The window's tab strip and address field through the seam, as the tab walk
// reads them: containers descended, tabs and text fields read in full.
class Walker {
 public:
  explicit Walker(Accessibility& ax) : ax_(ax) {}

  WindowRead read(pid_t pid) {
    WindowRead result;
    const AXElement app = ax_.application(pid);
    AXCopyResult window = ax_.copyAttributeValue(app, "AXMainWindow");
    if (!window.as<AXElement>()) {
      result.failed = true;
      return result;
    }
    walk(*window.as<AXElement>(), 0, false, false, result);
    return result;
  }

 private:
  std::string text(const AXElement& element, const char* attribute) {
    const AXCopyResult value = ax_.copyAttributeValue(element, attribute);
    return value.as<std::string>() ? *value.as<std::string>() : std::string();
  }

  void walk(const AXElement& element, int depth, bool inTabs, bool inToolbar, WindowRead& out) {
    if (++visited_ > 400 || depth > 12) return;
    const AXCopyResult roleValue = ax_.copyAttributeValue(element, "AXRole");
    if (!roleValue.ok()) {
      out.failed = true;
      return;
    }
    const std::string role = *roleValue.as<std::string>();
    if (inTabs && role == "AXTab") {
      const AXCopyResult selected = ax_.copyAttributeValue(element, "AXSelected");
      if (selected.as<bool>() && *selected.as<bool>() && out.selected < 0) out.selected = static_cast<int>(out.tabs.size());
      // A busy machine makes the browser add its memory use to every name.
      std::string name = text(element, "AXTitle");
      if (const auto memory = name.find(" - Memory usage - "); memory != std::string::npos) name.resize(memory);
      out.tabs.push_back(std::move(name));
      out.tabElements.push_back(element);
      (void)text(element, "AXDescription");
      if (ax_.copyAttributeValue(element, "AXValue").ok()) out.tabValue = true;
      return;
    }
    if (inToolbar && role == "AXTextField" && !out.address) {
      out.address = text(element, "AXValue");
      return;
    }
    if (role != "AXWindow" && role != "AXGroup" && role != "AXToolbar" && role != "AXTabGroup") return;
    const AXCopyResult children = ax_.copyAttributeValue(element, "AXChildren");
    if (!children.as<std::vector<AXElement>>()) return;
    for (const auto& child : *children.as<std::vector<AXElement>>()) {
      walk(child, depth + 1, inTabs || role == "AXTabGroup", inToolbar || role == "AXToolbar", out);
    }
  }

  Accessibility& ax_;
  int visited_ = 0;
};

// A reader that asks for roles, names, states and children one element at a
// time and nothing else: nothing a browser takes for an assistive
// technology's interest (the queries and the reads ahead may be).
const AtspiOptions plainReader{.collections = false, .readAhead = false, .wakeBrowsers = false};

class AtspiChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUORBEL_DESKTOP_RUN") == nullptr) GTEST_SKIP() << "needs with_chromium_desktop.sh";
    // As the user leaves it: on before any browser starts.
    test::setAccessibilitySwitch(true);
    ax_ = makeAtspiAccessibility();
    ASSERT_NE(ax_, nullptr) << "the accessibility bus did not answer";
    server_.on("GET", "/call.html", test::ScriptedResponse{200, page("Team Call Room", true), "text/html"});
    server_.on("GET", "/notes.html", test::ScriptedResponse{200, page("Meeting notes", false), "text/html"});
    server_.on("GET", "/news.html", test::ScriptedResponse{200, page("Morning news", false), "text/html"});
    callOrigin_ = "http://" + std::string(callHost) + ":" + std::to_string(server_.port());
  }

  std::string url(const std::string& path) const { return server_.baseUrl() + path; }

  // Once the browser has fetched `path` it has long made up its mind about
  // joining the accessibility bus: it decides that as it starts.
  void waitForRequest(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (server_.requestsTo("GET", path).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);  // polling another process, not a grace period of ours
    }
    ASSERT_FALSE(server_.requestsTo("GET", path).empty()) << "the browser never loaded " << path;
  }

  // Reads until the window shows `tabs` (the microphone marker included:
  // a browser takes seconds after start to show it, more on a busy machine).
  WindowRead waitForTabs(pid_t pid, const std::vector<std::string>& tabs) { return waitForTabs(*ax_, pid, tabs); }
  static WindowRead waitForTabs(Accessibility& ax, pid_t pid, const std::vector<std::string>& tabs) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    WindowRead last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = Walker(ax).read(pid);
      if (last.tabs == tabs) return last;
      std::this_thread::sleep_for(250ms);  // polling another process, not a grace period of ours
    }
    return last;
  }

  std::shared_ptr<Accessibility> ax_;
  test::LoopbackServer server_;
  std::string callOrigin_;
};

TEST_F(AtspiChromium, ReadsTabsSelectionAddressAndMicrophoneMarker) {
  test::ChromiumBrowser browser({url("/notes.html"), callOrigin_ + "/call.html", url("/news.html")}, {callOrigin_});
  const std::vector<std::string> tabs = {"Meeting notes", std::string("Team Call Room") + marker, "Morning news"};
  const WindowRead read = waitForTabs(browser.pid(), tabs);
  ASSERT_EQ(read.tabs, tabs);
  EXPECT_GE(read.selected, 0);
  // A tab's text is its title again: taken for a value, a tab named "1"
  // would pass for the current one.
  EXPECT_FALSE(read.tabValue);
  ASSERT_TRUE(read.address.has_value());
  // The address field holds the address without its scheme.
  EXPECT_NE(read.address->find(":" + std::to_string(server_.port()) + "/"), std::string::npos) << *read.address;
  EXPECT_TRUE(ax_->isProcessTrusted());
  const std::optional<bool> enabled = accessibilityEnabled(launcherAnswerMs);
  ASSERT_TRUE(enabled.has_value()) << "the accessibility bus launcher did not answer within "
                                   << launcherAnswerMs << " ms";
  EXPECT_TRUE(*enabled);
}

TEST_F(AtspiChromium, AWindowReadTakesAsManyExchangesWithTheBrowserWhateverItsTabCount) {
  std::vector<std::string> few;
  std::vector<std::string> many;
  std::vector<std::string> fewTitles;
  std::vector<std::string> manyTitles;
  for (int i = 0; i < 9; ++i) {
    const std::string title = "Page " + std::to_string(i);
    server_.on("GET", "/p" + std::to_string(i) + ".html", test::ScriptedResponse{200, page(title, false), "text/html"});
    (i < 2 ? few : many).push_back(url("/p" + std::to_string(i) + ".html"));
    (i < 2 ? fewTitles : manyTitles).push_back(title);
  }
  test::ChromiumBrowser small(few, {});
  test::ChromiumBrowser large(many, {});
  ASSERT_EQ(waitForTabs(small.pid(), fewTitles).tabs, fewTitles);
  ASSERT_EQ(waitForTabs(large.pid(), manyTitles).tabs, manyTitles);

  // What is counted are the exchanges, not how long the browsers take to
  // answer them: two browsers on a loaded machine may take more than a
  // poll's quarter second for a read, and a read cut short counts nothing.
  constexpr double readSeconds = 20;
  auto exchanges = [&](Accessibility& ax, pid_t pid, std::size_t tabs) {
    EXPECT_EQ(ax.setMessagingTimeout(ax.systemWide(), readSeconds), AXError::success);
    Walker(ax).read(pid);  // the library's own first-sight questions out of the way
    const auto before = atspiCallCount(ax);
    const WindowRead read = Walker(ax).read(pid);
    EXPECT_EQ(read.tabs.size(), tabs) << "a read of the browser with " << tabs
                                      << " tabs, within its messaging timeout of " << readSeconds << " s";
    EXPECT_GE(read.selected, 0);
    EXPECT_TRUE(read.address.has_value());
    return atspiCallCount(ax) - before;
  };
  // Each list of children is one query and one exchange for what the walk
  // asks of its elements, however long the list.
  EXPECT_EQ(exchanges(*ax_, small.pid(), 2), exchanges(*ax_, large.pid(), 7));
  // Element by element, every tab costs calls of its own.
  auto walk = makeAtspiAccessibility(AtspiOptions{.collections = false, .readAhead = false});
  ASSERT_NE(walk, nullptr);
  EXPECT_LT(exchanges(*walk, small.pid(), 2) + 5 * 4, exchanges(*walk, large.pid(), 7));
}

TEST_F(AtspiChromium, PressingATabSelectsIt) {
  test::ChromiumBrowser browser({url("/notes.html"), url("/news.html")}, {});
  const std::vector<std::string> tabs = {"Meeting notes", "Morning news"};
  WindowRead read = waitForTabs(browser.pid(), tabs);
  ASSERT_EQ(read.tabs, tabs);
  ASSERT_GE(read.selected, 0);
  const int other = 1 - read.selected;
  EXPECT_EQ(ax_->performAction(read.tabElements[static_cast<std::size_t>(other)], "AXPress"), AXError::success);
  EXPECT_EQ(ax_->performAction(read.tabElements[0], "AXNoSuchAction"), AXError::actionUnsupported);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (read.selected != other && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);  // polling another process, not a grace period of ours
    read = Walker(*ax_).read(browser.pid());
  }
  EXPECT_EQ(read.selected, other) << "the pressed tab was not selected";
}

TEST_F(AtspiChromium, AStoppedBrowserFailsEachCallAtTheTimeout) {
  test::ChromiumBrowser browser({url("/notes.html")}, {});
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (Walker(*ax_).read(browser.pid()).tabs.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_EQ(ax_->setMessagingTimeout(ax_->systemWide(), 0.25), AXError::success);
  const AXElement app = ax_->application(browser.pid());
  const AXCopyResult window = ax_->copyAttributeValue(app, "AXMainWindow");
  ASSERT_TRUE(window.as<AXElement>());

  ASSERT_EQ(kill(-browser.pid(), SIGSTOP), 0);
  const AXCopyResult title = ax_->copyAttributeValue(*window.as<AXElement>(), "AXTitle");
  const AXCopyResult children = ax_->copyAttributeValue(*window.as<AXElement>(), "AXChildren");
  kill(-browser.pid(), SIGCONT);
  // Cached facts may still answer; a call that went to the browser failed
  // instead of hanging (the test would time out otherwise).
  EXPECT_TRUE(!title.ok() || !children.ok()) << "a stopped browser answered every call";
  EXPECT_EQ(children.ok() ? AXError::success : children.error,
            children.ok() ? AXError::success : AXError::cannotComplete);
}

TEST_F(AtspiChromium, TheTabTreeAppearsOnceTheReaderAsksOncePerBrowser) {
  auto plain = makeAtspiAccessibility(plainReader);
  ASSERT_NE(plain, nullptr);
  {
    test::ChromiumBrowser browser({url("/notes.html")}, {});
    waitForRequest("/notes.html");
    // A reader that never asks for attributes sees the window, not its tabs.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    WindowRead read = Walker(*plain).read(browser.pid());
    while (read.failed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(250ms);
      read = Walker(*plain).read(browser.pid());
    }
    ASSERT_FALSE(read.failed) << "the browser's window never came on the bus";
    EXPECT_TRUE(read.tabs.empty());
    EXPECT_EQ(atspiWakeCount(*plain), 0U);

    // Our reader asks once, on first sight, and the tabs are there.
    EXPECT_EQ(waitForTabs(browser.pid(), {"Meeting notes"}).tabs, std::vector<std::string>{"Meeting notes"});
    EXPECT_EQ(atspiWakeCount(*ax_), 1U);
    const auto calls = atspiCallCount(*ax_);
    EXPECT_EQ(Walker(*ax_).read(browser.pid()).tabs.size(), 1U);
    EXPECT_GT(atspiCallCount(*ax_), calls);
    EXPECT_EQ(atspiWakeCount(*ax_), 1U) << "a second read asked again";
  }
  // A browser started anew is another instance: asked again.
  test::ChromiumBrowser again({url("/news.html")}, {});
  EXPECT_EQ(waitForTabs(again.pid(), {"Morning news"}).tabs, std::vector<std::string>{"Morning news"});
  EXPECT_EQ(atspiWakeCount(*ax_), 2U);
}

TEST_F(AtspiChromium, AWatchedBrowserIsSwitchedOnAsItJoinsBeforeAnyRead) {
  auto watching = makeAtspiAccessibility(AtspiOptions{.watchForBrowsers = test::isChromiumProcess});
  auto plain = makeAtspiAccessibility(plainReader);
  // A quitting application stops its watch: it looks no more.
  auto stopped = makeAtspiAccessibility(AtspiOptions{.watchForBrowsers = test::isChromiumProcess});
  ASSERT_NE(watching, nullptr);
  ASSERT_NE(stopped, nullptr);
  stopAtspiWatch(*stopped);
  test::ChromiumBrowser browser({url("/notes.html")}, {});
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (atspiWakeCount(*watching) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);  // polling another process, not a grace period of ours
  }
  ASSERT_EQ(atspiWakeCount(*watching), 1U) << "the browser was never switched on";
  // Nobody read the window; a reader that never asks sees its tabs.
  EXPECT_EQ(waitForTabs(*plain, browser.pid(), {"Meeting notes"}).tabs, std::vector<std::string>{"Meeting notes"});
  EXPECT_EQ(atspiWakeCount(*plain), 0U);
  EXPECT_EQ(atspiWakeCount(*watching), 1U);
  EXPECT_EQ(atspiWakeCount(*stopped), 0U) << "a stopped watch still looked";
}

// The desktop's applications as the registry lists them, asked by the test
// on a connection of its own.
class RegistryChildren {
 public:
  RegistryChildren() {
    const std::optional<std::string> address = accessibilityBusAddress(3000);
    if (!address) return;
    connection_ = dbus_connection_open_private(address->c_str(), nullptr);
    if (connection_ != nullptr && dbus_bus_register(connection_, nullptr) == FALSE) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
      connection_ = nullptr;
    }
  }
  ~RegistryChildren() {
    if (connection_ == nullptr) return;
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
  bool connected() const { return connection_ != nullptr; }

  std::optional<int> count() {
    DBusMessage* call = dbus_message_new_method_call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                                     "org.a11y.atspi.Accessible", "GetChildren");
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, call, 2000, nullptr);
    dbus_message_unref(call);
    if (reply == nullptr) return std::nullopt;
    std::optional<int> children;
    DBusMessageIter it;
    if (dbus_message_iter_init(reply, &it) != FALSE && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
      children = dbus_message_iter_get_element_count(&it);
    }
    dbus_message_unref(reply);
    return children;
  }

 private:
  DBusConnection* connection_ = nullptr;
};

// The registry tells of each application it takes in: a browser that joins
// is switched on at once, with no look through the desktop due for an hour.
TEST_F(AtspiChromium, ABrowserThatJoinsIsSwitchedOnWithinASecondWithoutALookThroughTheDesktop) {
  auto watching = makeAtspiAccessibility(
      AtspiOptions{.watchForBrowsers = test::isChromiumProcess, .watchSweepSeconds = 3600.0});
  ASSERT_NE(watching, nullptr);
  RegistryChildren desktop;
  ASSERT_TRUE(desktop.connected()) << "the test could not join the accessibility bus";
  const std::optional<int> before = desktop.count();
  ASSERT_TRUE(before.has_value()) << "the registry did not list the desktop";

  test::ChromiumBrowser browser({url("/notes.html")}, {});
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> joinedAt;
  std::optional<Clock::time_point> wokenAt;
  const auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline) {
    if (!joinedAt && desktop.count().value_or(0) > *before) joinedAt = Clock::now();
    if (atspiWakeCount(*watching) > 0) {
      wokenAt = Clock::now();
      break;
    }
    std::this_thread::sleep_for(10ms);  // polling another process, not a grace period of ours
  }
  ASSERT_TRUE(wokenAt.has_value()) << "the browser that joined was never switched on";
  if (!joinedAt) joinedAt = wokenAt;  // switched on between two of the test's looks
  EXPECT_LE(*wokenAt - *joinedAt, 1s) << "switched on "
                                      << std::chrono::duration<double>(*wokenAt - *joinedAt).count()
                                      << " s after it joined";
  EXPECT_EQ(waitForTabs(browser.pid(), {"Meeting notes"}).tabs, std::vector<std::string>{"Meeting notes"});
}

// The user turns the switch in the desktop's settings while the service
// runs: the desktop's own launcher says so, and the service follows at
// once, without asking.
TEST_F(AtspiChromium, TheSwitchTheUserTurnsIsFollowedAtOnce) {
  ASSERT_TRUE(ax_->isProcessTrusted());
  auto within = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);  // another thread hears the bus
    }
    return done();
  };
  test::setAccessibilitySwitch(false);
  EXPECT_TRUE(within([&] { return !ax_->isProcessTrusted(); })) << "the switch turned off unheard";
  test::setAccessibilitySwitch(true);
  EXPECT_TRUE(within([&] { return ax_->isProcessTrusted(); })) << "the switch turned on unheard";
}

TEST_F(AtspiChromium, WithTheSwitchOffNoBrowserJoinsTheBus) {
  test::setAccessibilitySwitch(false);
  auto ax = makeAtspiAccessibility();
  ASSERT_NE(ax, nullptr) << "the accessibility bus answers whatever the switch says";
  EXPECT_FALSE(ax->isProcessTrusted());
  const std::optional<bool> enabled = accessibilityEnabled(launcherAnswerMs);
  ASSERT_TRUE(enabled.has_value()) << "the accessibility bus launcher did not answer within "
                                   << launcherAnswerMs << " ms";
  EXPECT_FALSE(*enabled);

  test::ChromiumBrowser browser({url("/notes.html")}, {});
  waitForRequest("/notes.html");
  const AXCopyResult title = ax->copyAttributeValue(ax->application(browser.pid()), "AXTitle");
  EXPECT_EQ(title.error, AXError::invalidUIElement) << "a browser started with the switch off is on the bus";
  EXPECT_TRUE(Walker(*ax).read(browser.pid()).failed);
  EXPECT_EQ(atspiWakeCount(*ax), 0U);
}

TEST(AtspiWithoutBus, NoServiceWhenNoAccessibilityBusAnswers) {
  if (std::getenv("QUORBEL_EXPECT_NO_BUS") == nullptr) GTEST_SKIP() << "runs without a session bus";
  EXPECT_FALSE(accessibilityBusAnswers(500));
  EXPECT_EQ(makeAtspiAccessibility(), nullptr);
}

}  // namespace
}  // namespace quorbel::platform
