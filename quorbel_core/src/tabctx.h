#pragma once

// Turns the host's raw reading of a browser window into one observation: the
// site of the tab that the browser marks as capturing, when it can be told.
//
// Tab label format: a label may hold U+001E; what follows the first one is
// the toolbar's media-indicator label. What precedes it is split at U+001F:
// the first piece is the tab's title, each further piece the label of one of
// the tab's own buttons. The tabs text joins labels with LF.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::core {

class LabelTable;

// How a tab reading found what it found.
enum class TabSource : uint8_t {
  Marker = 0,     // the selected tab is marked and the address bar gave a host
  Title = 1,      // some tab is marked but no site could be read
  ActiveTab = 2,  // no tab is marked; only the selected tab is known
};

struct SiteObs {
  std::optional<std::string> site;  // present exactly when source is Marker
  TabSource source = TabSource::ActiveTab;
  bool operator==(const SiteObs&) const = default;
};

struct TabInfo {
  std::string title;  // the whole label of one tab
  bool selected = false;
};

struct BrowserRead {
  std::vector<TabInfo> tabs;
  std::optional<std::string> address;
  bool addressFocused = false;
};

// Builds a reading from the host's text form: `tabs` split at LF with empty
// pieces dropped (they take no number), the tab numbered `selected` marked
// selected (-1 selects none).
BrowserRead browserReadFromText(std::string_view tabs, int32_t selected,
                                std::optional<std::string_view> address, bool addressFocused);

// Drops zero-width and bidirectional formatting characters and turns the
// narrow and no-break spaces into plain ones.
std::string cleanLabel(std::string_view label);

// The text cleaned, trimmed and lower-cased equals some row of the table,
// treated the same way.
bool labelIn(std::string_view text, const LabelTable& table);

// Whether one tab label shows a capture marker: a capture button, the
// indicator, or a title phrase (case-sensitive, untrimmed).
bool hasMarker(std::string_view label);

std::optional<SiteObs> resolve(const BrowserRead& read);

}  // namespace quorbel::core
