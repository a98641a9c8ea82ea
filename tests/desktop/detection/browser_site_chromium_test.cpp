// The site tracker and the real decision core reading a real Chromium over
// the accessibility bus. Runs under with_chromium_desktop.sh; the microphone
// holder is simulated (the browser's own pid), everything the tab read sees
// is the browser's.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <signal.h>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/detection/browser_site.h"
#include "desktop/detection/mic_monitor.h"
#include "platform/accessibility/atspi/atspi_accessibility.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/defaults/memory_defaults.h"
#include "platform/process/sim_process_info.h"
#include "platform/runloop/clock.h"
#include "platform/workspace/sim_running_applications.h"
#include "tests/support/a11y_switch.h"
#include "tests/support/chromium_browser.h"
#include "tests/support/loopback_server.h"

namespace quorbel {
namespace {

namespace p = platform;
using namespace std::chrono_literals;

double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class BrowserSiteChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUORBEL_DESKTOP_RUN") == nullptr) GTEST_SKIP() << "needs with_chromium_desktop.sh";
    test::setAccessibilitySwitch(true);
    // As the application makes it: browsers are switched on as they join.
    ax = p::makeAtspiAccessibility(p::AtspiOptions{.watchForBrowsers = test::isChromiumProcess});
    ASSERT_NE(ax, nullptr) << "the accessibility bus did not answer";
    qor_enable_selftest_sites(true);
    server.on("GET", "/call.html",
              test::ScriptedResponse{200,
                                     "<!doctype html><title>Team Call Room</title><script>"
                                     "navigator.mediaDevices.getUserMedia({audio:true}).then(s=>{window.s=s;fetch('/granted');});"
                                     "</script>",
                                     "text/html"});
    server.on("GET", "/granted", test::ScriptedResponse{204, "", "text/plain"});
    server.on("GET", "/notes.html",
              test::ScriptedResponse{200, "<!doctype html><title>Meeting notes</title>", "text/html"});
    watcher = qor_watcher_new();
  }
  void TearDown() override {
    if (watcher != nullptr) qor_watcher_free(watcher);
    qor_enable_selftest_sites(false);
  }

  // The shell's poll every 0.7 s until the core starts a call, for at most two
  // minutes: a browser shows its microphone marker seconds after start, more
  // on a busy machine.
  bool pollUntilStart(pid_t browser) { return !poll(browser, false).has_value(); }

  // The same poll, on by the same deadline until the call has its site when
  // `withSite`: a read of a loaded browser may run out of its budget, and the
  // core then starts the call and learns the site from a later read. Which
  // wait ran out, or nothing.
  std::optional<std::string> poll(pid_t browser, bool withSite) {
    p::SystemClock clock;
    p::SimAudioWorld world(clock);
    p::SimRunningApplications apps({{browser, "chromium", "Chromium", true, ""}});
    p::SimProcessInfo processes;
    p::MemoryDefaults defaults;
    DesktopFacts facts{&world, &processes, &apps, ax.get(), nullptr};
    BrowserSite site(facts, nullptr, {}, &defaults);
    site.attach(watcher);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    bool holding = false;
    bool started = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // The browser holds the microphone from the moment the page has it.
      if (!holding && !server.requestsTo("GET", "/granted").empty()) {
        world.addProcess({browser, std::string("chromium"), true, true, {}, {}});
        holding = true;
      }
      const double now = secondsNow();
      site.deliver(watcher, now, started);
      const MicHolders holders = MicMonitor{{}, facts}.currentMicHolders(getpid());
      QorEvent event = qor_watcher_observe(watcher, holders.candidate ? holders.candidate->name.c_str() : nullptr,
                                           true, now);
      site.request(watcher, now, holders.candidate);
      qor_string_free(event.app);
      started = started || event.kind == QOR_EVENT_STARTED;
      if (started && !withSite) return std::nullopt;
      if (started) {
        QorMeta meta = qor_watcher_meta(watcher);
        const bool read = meta.site != nullptr;
        qor_string_free(meta.site);
        if (read) return std::nullopt;
      }
      std::this_thread::sleep_for(700ms);  // the poll's own period against a real browser
    }
    if (!holding) return "the page never had the microphone within 120 s";
    if (!started) return "no call started from the browser's tabs within 120 s";
    return "the call started, but its site was never read within 120 s";
  }

  std::shared_ptr<p::Accessibility> ax;
  test::LoopbackServer server;
  QorWatcher* watcher = nullptr;
};

TEST_F(BrowserSiteChromium, ACallTabWithTheMicrophoneMarkerStartsTheCallWithItsSite) {
  const std::string host = "call.quorbel-selftest.localhost";
  const std::string origin = "http://" + host + ":" + std::to_string(server.port());
  // The call tab is the selected one: its address names the site.
  test::ChromiumBrowser browser({origin + "/call.html", server.baseUrl() + "/notes.html"}, {origin});
  const std::optional<std::string> ranOut = poll(browser.pid(), true);
  ASSERT_FALSE(ranOut.has_value()) << *ranOut;
  QorMeta meta = qor_watcher_meta(watcher);
  ASSERT_NE(meta.site, nullptr);
  EXPECT_EQ(std::string(meta.site), host);
  EXPECT_EQ(meta.source, 0) << "found through the capture marker";
  qor_string_free(meta.site);
}

TEST_F(BrowserSiteChromium, ABrowserStartedAfterTheAccessibilityBusRestartedIsReadWithItsSite) {
  ASSERT_TRUE(ax->isProcessTrusted());
  // The bus goes away under the running application and comes back at a
  // new address; the user's switch is as it was.
  test::restartAccessibilityBus();
  test::setAccessibilitySwitch(true);
  const std::string host = "call.quorbel-selftest.localhost";
  const std::string origin = "http://" + host + ":" + std::to_string(server.port());
  // This browser knows only the new bus.
  test::ChromiumBrowser browser({origin + "/call.html"}, {origin});
  const std::optional<std::string> ranOut = poll(browser.pid(), true);
  ASSERT_FALSE(ranOut.has_value()) << "the browser on the new bus: " << *ranOut;
  QorMeta meta = qor_watcher_meta(watcher);
  ASSERT_NE(meta.site, nullptr);
  EXPECT_EQ(std::string(meta.site), host);
  qor_string_free(meta.site);
  EXPECT_TRUE(ax->isProcessTrusted());
}

TEST_F(BrowserSiteChromium, WithTheSwitchOffTheCallStartsWithoutItsSite) {
  // The user never turned the switch on: the browser keeps its tabs to
  // itself, and a call in it is still a call.
  test::setAccessibilitySwitch(false);
  ax = p::makeAtspiAccessibility();
  ASSERT_NE(ax, nullptr);
  ASSERT_FALSE(ax->isProcessTrusted());
  EXPECT_EQ(BrowserSite::accessibilityState(ax->isProcessTrusted(), p::MemoryDefaults()), "not_asked");
  const std::string host = "call.quorbel-selftest.localhost";
  const std::string origin = "http://" + host + ":" + std::to_string(server.port());
  test::ChromiumBrowser browser({origin + "/call.html"}, {origin});
  ASSERT_TRUE(pollUntilStart(browser.pid())) << "the call did not start";
  QorMeta meta = qor_watcher_meta(watcher);
  EXPECT_EQ(meta.site, nullptr);
  qor_string_free(meta.site);
}

TEST_F(BrowserSiteChromium, AStoppedBrowserGivesAnEmptyReadAndNothingHangs) {
  test::ChromiumBrowser browser({server.baseUrl() + "/notes.html"}, {});
  p::SimRunningApplications apps({{browser.pid(), "chromium", "Chromium", true, ""}});
  p::SimProcessInfo processes;
  DesktopFacts facts{nullptr, &processes, &apps, ax.get(), nullptr};
  // The read that ends the wait is the one judged: another one right after
  // it may run out of its budget on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  bool read = false;
  while (!read && std::chrono::steady_clock::now() < deadline) {
    read = !BrowserContextReader::read(facts, browser.pid(), false).read.tabs.empty();
    if (!read) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(read) << "the running browser's tabs were never read within 120 s";

  ASSERT_EQ(kill(-browser.pid(), SIGSTOP), 0);
  const BrowserReadResult stopped = BrowserContextReader::read(facts, browser.pid(), false);
  kill(-browser.pid(), SIGCONT);
  EXPECT_EQ(stopped.read, BrowserContextReader::emptyRead());
  ASSERT_TRUE(stopped.step.has_value());
  EXPECT_TRUE(*stopped.step == "window" || *stopped.step == "tabs") << *stopped.step;
}

}  // namespace
}  // namespace quorbel
