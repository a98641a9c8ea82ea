#include <gtest/gtest.h>

#include "capture_core/browser_tabs.h"

namespace quorbel::capture {
namespace {

AXSnapshot node(std::string role, std::vector<AXSnapshot> children = {}) {
  AXSnapshot s;
  s.role = std::move(role);
  s.children = std::move(children);
  return s;
}

AXSnapshot tab(std::string title, std::string desc = "", std::string value = "0",
               bool selected = false) {
  AXSnapshot s;
  s.role = "AXRadioButton";
  s.title = std::move(title);
  s.desc = std::move(desc);
  s.value = std::move(value);
  s.selected = selected;
  return s;
}

AXSnapshot field(std::string value, bool focused = false) {
  AXSnapshot s;
  s.role = "AXTextField";
  s.value = std::move(value);
  s.focused = focused;
  return s;
}

AXSnapshot window(std::vector<AXSnapshot> children) { return node("AXWindow", std::move(children)); }

AXSnapshot strip(std::vector<AXSnapshot> tabs) { return node("AXTabGroup", std::move(tabs)); }

AXSnapshot indicator(std::string desc) {
  AXSnapshot s;
  s.role = "AXButton";
  s.identifier = std::string(axSafariMediaIndicator);
  s.desc = std::move(desc);
  return s;
}

const std::string US = "\x1F";
const std::string RS = "\x1E";

TEST(BrowserTabs, ParsesWindows) {
  AXSnapshot activeButtonTab = tab("Call", "", "1");
  activeButtonTab.subrole = "AXTabButton";
  activeButtonTab.controls = {" Mute\n", "", "Stop sharing", "Close"};
  AXSnapshot inactiveButtonTab = tab("Other");
  inactiveButtonTab.subrole = "AXTabButton";
  inactiveButtonTab.controls = {"ignored"};  // the reader fills controls only for the active tab

  struct Case {
    const char* name;
    AXSnapshot window;
    bool mediaMode;
    BrowserTabsRead expected;
  };
  const Case cases[] = {
      {"title contains desc: title alone; else title, space, desc; empty title: desc",
       window({strip({tab(" Meet – call ", "call"), tab("Docs", "Google"), tab("", "Only desc"),
                      tab("Only title", " ")}),
               node("AXToolbar", {field("meet.google.com/x")})}),
       false,
       {{"Meet – call", "Docs Google", "Only desc", "Only title"}, -1, "meet.google.com/x", false, std::nullopt}},
      {"second of three active by value",
       window({strip({tab("a"), tab("b", "", "1"), tab("c")})}), false,
       {{"a", "b", "c"}, 1, std::nullopt, false, "omnibox"}},
      {"two active: the first counts; selected flag counts too",
       window({strip({tab("a"), tab("b", "", "0", true), tab("c", "", "1")})}), false,
       {{"a", "b", "c"}, 1, std::nullopt, false, "omnibox"}},
      {"blank tab skipped and does not shift selected",
       window({strip({tab(" \t", "\r\n"), tab("b", "", "1")})}), false,
       {{"b"}, 0, std::nullopt, false, "omnibox"}},
      {"tabs outside a tab strip ignored; strip inside toolbar still counts",
       window({tab("loose"), node("AXGroup", {tab("loose too")}),
               node("AXToolbar", {node("AXOpaqueProviderGroup", {tab("strip", "", "1")}),
                                  field("", true), field("second")})}),
       false, {{"strip"}, 0, "", true, std::nullopt}},
      {"text field outside a toolbar ignored",
       window({field("nowhere"), strip({tab("a")})}), false, {{"a"}, -1, std::nullopt, false, "omnibox"}},
      {"active tab button labels, cleaned, joined by U+001F",
       window({strip({inactiveButtonTab, activeButtonTab})}), false,
       {{"Other" + US + "ignored", "Call" + US + "Mute" + US + "Stop sharing" + US + "Close"}, 1,
        std::nullopt, false, "omnibox"}},
      {"fallback: indicator text with a line break becomes the only tab",
       window({node("AXToolbar", {field("zoom.us/j/1"), indicator("Mute\nthis tab ")})}), true,
       {{"tab" + RS + "Mute this tab"}, 0, "zoom.us/j/1", false, std::nullopt}},
      {"fallback needs the address bar",
       window({node("AXToolbar", {indicator("Mute this tab")})}), true,
       {{}, -1, std::nullopt, false, "tabs"}},
      {"fallback only in media mode",
       window({node("AXToolbar", {field("zoom.us"), indicator("Mute this tab")})}), false,
       {{}, -1, "zoom.us", false, "tabs"}},
      {"nothing at all", window({node("AXGroup", {node("AXWebArea")})}), false,
       {{}, -1, std::nullopt, false, "tabs"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseBrowserWindow(c.window, c.mediaMode), c.expected) << c.name;
  }
}

TEST(BrowserTabs, FallbackUsesTheWindowTitleAndLaterIndicator) {
  AXSnapshot w = window({node("AXToolbar", {field("x"), indicator("first"), indicator("  "),
                                            indicator("second")})});
  w.title = " Meeting\r\n";
  EXPECT_EQ(parseBrowserWindow(w, true).tabs, std::vector<std::string>{"Meeting" + RS + "second"});
}

TEST(BrowserTabs, CleaningAndRoleSets) {
  EXPECT_EQ(axCleanText("\xC2\xA0\ta\r\nb\x1F" "c\x1E\xE3\x80\x80"), "a  b c");
  EXPECT_EQ(axCleanText("\xE2\x80\x83 \xFF x"), "\xFF x") << "invalid bytes are kept, never trimmed";
  EXPECT_EQ(axCleanText("  "), "");
  EXPECT_TRUE(axShouldDescend("AXLayoutArea"));
  EXPECT_FALSE(axShouldDescend("AXWebArea"));
  EXPECT_TRUE(axIsLeafOfInterest("AXGroup", "AXTabButton"));
  EXPECT_TRUE(axIsLeafOfInterest("AXComboBox", ""));
  EXPECT_FALSE(axIsLeafOfInterest("AXStaticText", ""));
  EXPECT_TRUE(axIsActiveTab("1", false));
  EXPECT_FALSE(axIsActiveTab("true", false));
  BrowserTabsRead read;
  read.tabs = {"a", "b" + US + "c"};
  EXPECT_EQ(read.joinedTabs(), "a\nb" + US + "c");
}

}  // namespace
}  // namespace quorbel::capture
