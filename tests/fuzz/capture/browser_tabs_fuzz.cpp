// Builds a small element tree from the input and checks the label contract
// the decision core relies on: labels split at LF give the tabs back, no part
// is empty, holds a separator or a line break, or begins or ends with white
// space, and the selected index points into the tabs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture_core/browser_tabs.h"

using quorbel::capture::AXSnapshot;

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string text() {
    std::size_t n = byte() % 12;
    std::string out;
    static const char* pieces[] = {"a", " ", "\t", "\r", "\n", "\x1F", "\x1E", "\xC2\xA0",
                                   "\xE2\x80\x83", "\xE3\x80\x80", "\xFF", "x y", "1", "\xE2\x80"};
    for (std::size_t i = 0; i < n; ++i) out += pieces[byte() % 14];
    return out;
  }
};

const char* kRoles[] = {"AXWindow", "AXGroup", "AXToolbar", "AXTabGroup", "AXOpaqueProviderGroup",
                        "AXRadioButton", "AXTab", "AXTextField", "AXComboBox", "AXButton",
                        "AXStaticText"};

AXSnapshot build(Input& in, int depth) {
  AXSnapshot s;
  s.role = kRoles[in.byte() % 11];
  std::uint8_t flags = in.byte();
  if (flags & 1) s.subrole = "AXTabButton";
  if (flags & 2) s.title = in.text();
  if (flags & 4) s.desc = in.text();
  if (flags & 8) s.value = (flags & 16) ? "1" : in.text();
  s.selected = flags & 32;
  s.focused = flags & 64;
  if (flags & 128) s.identifier = std::string(quorbel::capture::axSafariMediaIndicator);
  for (std::size_t n = in.byte() % 3; n > 0; --n) s.controls.push_back(in.text());
  if (depth < 6) {
    for (std::size_t n = in.byte() % 4; n > 0 && in.size > 0; --n) s.children.push_back(build(in, depth + 1));
  }
  return s;
}

bool isSpaceAt(const std::string& s, std::size_t at, bool atEnd) {
  static const std::string spaces[] = {" ", "\t", "\xC2\xA0", "\xE2\x80\x83", "\xE3\x80\x80"};
  for (const auto& sp : spaces) {
    if (s.size() < sp.size()) continue;
    if (!atEnd && s.compare(at, sp.size(), sp) == 0) return true;
    if (atEnd && s.compare(s.size() - sp.size(), sp.size(), sp) == 0) return true;
  }
  return false;
}

void checkPart(const std::string& part) {
  if (part.empty()) std::abort();
  if (part.find_first_of("\r\n\x1F\x1E") != std::string::npos) std::abort();
  if (isSpaceAt(part, 0, false) || isSpaceAt(part, 0, true)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  bool media = in.byte() & 1;
  AXSnapshot window = build(in, 0);
  auto read = quorbel::capture::parseBrowserWindow(window, media);
  if (read.selected < -1 || read.selected >= static_cast<int>(read.tabs.size())) std::abort();
  if (read.tabs.empty() != (read.emptyStep == std::optional<std::string>("tabs"))) std::abort();
  for (const auto& label : read.tabs) {
    std::size_t address = label.find('\x1E');
    std::string own = label.substr(0, address);
    if (address != std::string::npos) checkPart(label.substr(address + 1));
    std::size_t start = 0;
    while (true) {
      std::size_t end = own.find('\x1F', start);
      checkPart(own.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // Joined by LF and split again, the labels come back unchanged.
  std::string joined = read.joinedTabs();
  std::vector<std::string> split;
  if (!read.tabs.empty()) {
    std::size_t start = 0;
    while (true) {
      std::size_t end = joined.find('\n', start);
      split.push_back(joined.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  if (split != read.tabs) std::abort();
  return 0;
}
