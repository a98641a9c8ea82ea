#include "tabctx.h"

#include <algorithm>

#include "marker_tables.h"
#include "sites.h"
#include "text.h"

namespace quorbel::core {

namespace {

constexpr std::string_view kIndicatorSeparator = "\x1E";
constexpr char kButtonSeparator = '\x1F';

std::string foldLabel(std::string_view label) {
  return text::toLower(text::trim(cleanLabel(label)));
}

}  // namespace

BrowserRead browserReadFromText(std::string_view tabs, int32_t selected,
                                std::optional<std::string_view> address, bool addressFocused) {
  BrowserRead read;
  if (address) read.address = std::string(*address);
  read.addressFocused = addressFocused;
  int64_t number = 0;
  std::size_t start = 0;
  while (start <= tabs.size()) {
    const std::size_t end = std::min(tabs.find('\n', start), tabs.size());
    const std::string_view piece = tabs.substr(start, end - start);
    if (!piece.empty()) {
      read.tabs.push_back({std::string(piece), number == selected});
      ++number;
    }
    start = end + 1;
  }
  return read;
}

std::string cleanLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(label[i]); };
  for (std::size_t i = 0; i < label.size(); ++i) {
    const unsigned char b = byte(i);
    if (b == 0xC2 && i + 1 < label.size() && byte(i + 1) == 0xA0) {  // U+00A0
      out.push_back(' ');
      ++i;
      continue;
    }
    if (b == 0xE2 && i + 2 < label.size()) {
      const unsigned char b1 = byte(i + 1);
      const unsigned char b2 = byte(i + 2);
      if (b1 == 0x80 && ((b2 >= 0x8B && b2 <= 0x8F) || (b2 >= 0xAA && b2 <= 0xAE))) {
        i += 2;  // U+200B..U+200F, U+202A..U+202E: dropped
        continue;
      }
      if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) {  // U+2066..U+2069
        i += 2;
        continue;
      }
      if (b1 == 0x80 && (b2 == 0x87 || b2 == 0x89 || b2 == 0xAF)) {  // U+2007, U+2009, U+202F
        out.push_back(' ');
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(b));
  }
  return out;
}

bool labelIn(std::string_view text, const LabelTable& table) {
  return table.containsFolded(foldLabel(text));
}

bool hasMarker(std::string_view label) {
  const std::size_t indicatorAt = label.find(kIndicatorSeparator);
  const std::string_view own = label.substr(0, indicatorAt);
  const std::size_t titleEnd = own.find(kButtonSeparator);
  const std::string_view title = own.substr(0, titleEnd);

  if (titleEnd != std::string_view::npos) {
    std::size_t start = titleEnd + 1;
    while (true) {
      const std::size_t end = own.find(kButtonSeparator, start);
      const std::string_view button =
          own.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (labelIn(button, captureButtonsTable())) return true;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  if (indicatorAt != std::string_view::npos &&
      labelIn(label.substr(indicatorAt + 1), tabIndicatorTable())) {
    return true;
  }
  return titlePhrasesTable().marks(cleanLabel(title));
}

std::optional<SiteObs> resolve(const BrowserRead& read) {
  const auto selected = std::find_if(read.tabs.begin(), read.tabs.end(),
                                     [](const TabInfo& tab) { return tab.selected; });
  bool anyMarked = false;
  bool selectedMarked = false;
  for (auto it = read.tabs.begin(); it != read.tabs.end(); ++it) {
    if (!hasMarker(it->title)) continue;
    anyMarked = true;
    if (it == selected) selectedMarked = true;
  }
  if (!anyMarked) {
    if (selected == read.tabs.end()) return std::nullopt;
    return SiteObs{std::nullopt, TabSource::ActiveTab};
  }
  if (!selectedMarked || read.addressFocused || !read.address) {
    return SiteObs{std::nullopt, TabSource::Title};
  }
  if (auto host = normalizeSite(*read.address)) return SiteObs{std::move(host), TabSource::Marker};
  return SiteObs{std::nullopt, TabSource::Title};
}

}  // namespace quorbel::core
