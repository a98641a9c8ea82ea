#pragma once

// The browser catalogue: which browser a name belongs to, judged from its
// bundle identifier, desktop-file id, Flatpak id or executable name.

#include <cstdint>
#include <string_view>

namespace quorbel::core {

// What decides how a browser's window is read: Firefox-family windows are
// never read, Safari shows its capture indicator in the toolbar, and every
// other catalogued browser is built on Chromium.
enum class BrowserFamily : uint8_t { None = 0, Chromium = 1, Firefox = 2, Safari = 3 };

// Lower-cases the name once; the first table entry it contains decides.
BrowserFamily browserFamily(std::string_view name);

inline bool isBrowser(std::string_view name) { return browserFamily(name) != BrowserFamily::None; }

}  // namespace quorbel::core
