#include "browsers.h"

#include <algorithm>
#include <array>
#include <string>

#include "text.h"

namespace quorbel::core {

namespace {

struct BrowserEntry {
  std::string_view needle;
  BrowserFamily family;
};

// Substrings of the lower-cased name. The families that are read differently
// come first, so that no name of theirs is ever taken for a Chromium one.
// Linux names need entries of their own only where no shared substring
// covers them: Firefox is "firefox", "firefox-esr" or "org.mozilla.firefox";
// Chrome "chrome", "google-chrome-stable" or "com.google.Chrome"; Chromium
// "chromium", "chromium-browser" or "org.chromium.Chromium"; Edge "msedge" or
// "com.microsoft.Edge", but its desktop ids are "microsoft-edge[-channel]";
// Brave "brave", "brave-browser" or "com.brave.Browser"; Vivaldi
// "vivaldi-bin", "vivaldi-stable"; Opera "opera"; Yandex "yandex_browser",
// "yandex-browser" or "ru.yandex.Browser".
constexpr std::array<BrowserEntry, 19> kBrowsers = {{
    {"firefox", BrowserFamily::Firefox},
    {"mozilla", BrowserFamily::Firefox},
    {"safari", BrowserFamily::Safari},
    {"chrome", BrowserFamily::Chromium},
    {"chromium", BrowserFamily::Chromium},
    {"msedge", BrowserFamily::Chromium},
    {"microsoft.edge", BrowserFamily::Chromium},
    {"microsoft-edge", BrowserFamily::Chromium},
    {"edgemac", BrowserFamily::Chromium},
    {"brave", BrowserFamily::Chromium},
    {"opera", BrowserFamily::Chromium},
    {"vivaldi", BrowserFamily::Chromium},
    {"yandex", BrowserFamily::Chromium},
    {"thebrowser", BrowserFamily::Chromium},
    {"arc.exe", BrowserFamily::Chromium},
    {"dia.exe", BrowserFamily::Chromium},
    {"com.openai.atlas", BrowserFamily::Chromium},
    {"ai.perplexity.comet", BrowserFamily::Chromium},
    {"comet.exe", BrowserFamily::Chromium},
}};

}  // namespace

BrowserFamily browserFamily(std::string_view name) {
  const std::string lowered = text::toLower(name);
  const auto* hit = std::find_if(kBrowsers.begin(), kBrowsers.end(), [&](const BrowserEntry& e) {
    return lowered.find(e.needle) != std::string::npos;
  });
  return hit == kBrowsers.end() ? BrowserFamily::None : hit->family;
}

}  // namespace quorbel::core
