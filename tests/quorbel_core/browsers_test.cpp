#include <gtest/gtest.h>

#include "browsers.h"

namespace quorbel::core {
namespace {

struct FamilyCase {
  const char* name;
  BrowserFamily family;
};

// A Linux desktop names a browser by its executable (what PipeWire reports
// as the process binary), its desktop-file id or its Flatpak id; each must
// fall under the rules of the browser it is.
TEST(BrowserFamily, EveryNameOfABrowserFollowsItsRules) {
  const FamilyCase cases[] = {
      // The original bundle identifiers and Windows executables.
      {"org.mozilla.firefox", BrowserFamily::Firefox},
      {"com.apple.Safari", BrowserFamily::Safari},
      {"com.apple.SafariTechnologyPreview", BrowserFamily::Safari},
      {"com.google.Chrome.helper", BrowserFamily::Chromium},
      {"com.microsoft.edgemac", BrowserFamily::Chromium},
      {"msedge.exe", BrowserFamily::Chromium},
      {"company.thebrowser.Browser", BrowserFamily::Chromium},
      // Firefox on Linux: distribution binaries and desktop ids, the Snap,
      // the Flatpak, the nightly channel.
      {"firefox", BrowserFamily::Firefox},
      {"firefox-esr", BrowserFamily::Firefox},
      {"firefox-bin", BrowserFamily::Firefox},
      {"firefox_firefox", BrowserFamily::Firefox},
      {"firefox-nightly", BrowserFamily::Firefox},
      {"Firefox", BrowserFamily::Firefox},
      // Chromium and Chrome.
      {"chromium", BrowserFamily::Chromium},
      {"chromium-browser", BrowserFamily::Chromium},
      {"org.chromium.Chromium", BrowserFamily::Chromium},
      {"chrome", BrowserFamily::Chromium},
      {"google-chrome", BrowserFamily::Chromium},
      {"google-chrome-stable", BrowserFamily::Chromium},
      {"google-chrome-unstable", BrowserFamily::Chromium},
      {"com.google.Chrome", BrowserFamily::Chromium},
      // Edge: the binary, the Flatpak and the package's desktop ids.
      {"msedge", BrowserFamily::Chromium},
      {"com.microsoft.Edge", BrowserFamily::Chromium},
      {"microsoft-edge", BrowserFamily::Chromium},
      {"microsoft-edge-stable", BrowserFamily::Chromium},
      {"microsoft-edge-beta", BrowserFamily::Chromium},
      {"microsoft-edge-dev", BrowserFamily::Chromium},
      // Brave, Vivaldi, Opera, Yandex.
      {"brave", BrowserFamily::Chromium},
      {"brave-browser", BrowserFamily::Chromium},
      {"com.brave.Browser", BrowserFamily::Chromium},
      {"vivaldi", BrowserFamily::Chromium},
      {"vivaldi-bin", BrowserFamily::Chromium},
      {"vivaldi-stable", BrowserFamily::Chromium},
      {"com.vivaldi.Vivaldi", BrowserFamily::Chromium},
      {"opera", BrowserFamily::Chromium},
      {"com.opera.Opera", BrowserFamily::Chromium},
      {"yandex_browser", BrowserFamily::Chromium},
      {"yandex-browser", BrowserFamily::Chromium},
      {"ru.yandex.Browser", BrowserFamily::Chromium},
      // Not browsers.
      {"us.zoom.xos", BrowserFamily::None},
      {"pw-cat", BrowserFamily::None},
      {"edge", BrowserFamily::None},
      {"", BrowserFamily::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browserFamily(c.name), c.family) << c.name;
    EXPECT_EQ(isBrowser(c.name), c.family != BrowserFamily::None) << c.name;
  }
}

}  // namespace
}  // namespace quorbel::core
