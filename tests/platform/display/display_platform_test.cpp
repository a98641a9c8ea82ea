// Which Qt platform a start's windows use, by what the session offers, and
// the arguments QApplication is made with.
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/display/display_platform.h"

namespace quorbel::platform {
namespace {

TEST(DisplayChoice, ByWhatTheSessionOffers) {
  struct Case {
    const char* what;
    DisplaySession session;
    std::optional<std::string> platform;
    bool usable;
    std::optional<std::string> setAside = std::nullopt;
  };
  const std::set<std::string> stock{"xcb", "offscreen", "minimal"};
  const std::set<std::string> withWayland{"xcb", "offscreen", "wayland"};
  const Case cases[] = {
      {"an X11 session", {std::nullopt, true, false, false, stock}, "xcb", true},
      {"Wayland with Xwayland, no Qt plugin", {std::nullopt, true, true, false, stock}, "xcb", true},
      {"Wayland with Xwayland and the plugin", {std::nullopt, true, true, true, withWayland}, "xcb", true},
      {"Wayland alone with the plugin", {std::nullopt, false, true, true, withWayland}, "wayland", true},
      {"Wayland alone without the plugin", {std::nullopt, false, true, false, stock}, std::nullopt, false},
      {"no display at all", {std::nullopt, false, false, false, stock}, "offscreen", true},
  };
  // The user's own QT_QPA_PLATFORM.
  const Case requested[] = {
      {"Wayland asked, its plugin and display there", {"wayland", true, true, true, withWayland}, "wayland", true},
      {"Wayland asked without its plugin, an X display there", {"wayland", true, false, false, stock}, "xcb", true,
       "wayland"},
      {"Wayland asked without its plugin on Wayland with Xwayland", {"wayland", true, true, false, stock}, "xcb",
       true, "wayland"},
      {"Wayland asked without its plugin and no X display", {"wayland", false, true, false, stock}, std::nullopt,
       false, "wayland"},
      {"a list: what can run is kept", {"wayland;xcb", true, false, false, stock}, "xcb", true},
      {"a list wholly runnable stays in the user's order", {"xcb;wayland", true, true, true, withWayland},
       "xcb;wayland", true},
      {"options after a colon are kept", {"wayland:nodecorations", false, true, true, withWayland},
       "wayland:nodecorations", true},
      {"X11 asked where only Wayland is", {"xcb", false, true, true, withWayland}, "wayland", true, "xcb"},
      {"a platform without a display server", {"offscreen", true, false, false, stock}, "offscreen", true},
      {"a name Qt matches whatever its case", {"XCB", true, false, false, stock}, "XCB", true},
      {"a plugin nobody has", {"cocoa", true, false, false, stock}, "xcb", true, "cocoa"},
      {"empty entries only", {";", false, false, false, stock}, "offscreen", true, ";"},
  };
  for (const auto& table : {std::span<const Case>(cases), std::span<const Case>(requested)}) {
    for (const Case& c : table) {
      const DisplayChoice choice = chooseDisplay(c.session);
      EXPECT_EQ(choice.platform, c.platform) << c.what;
      EXPECT_EQ(choice.usable, c.usable) << c.what;
      EXPECT_EQ(choice.setAside, c.setAside) << c.what;
    }
  }
}

std::vector<std::string> made(std::vector<std::string> args, const DisplayChoice& choice,
                              const std::string& windowClass) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  QtArguments qt(static_cast<int>(argv.size()), argv.data(), choice, windowClass);
  std::vector<std::string> result;
  for (int i = 0; i < qt.argc(); ++i) result.emplace_back(qt.argv()[i]);
  EXPECT_EQ(qt.argv()[qt.argc()], nullptr);
  return result;
}

TEST(DisplayChoice, QtArgumentsCarryThePlatformAndTheX11Class) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(made({"quorbel", "quorbel://done"}, {"xcb"}, "com.quorbel"),
            (Args{"quorbel", "-platform", "xcb", "-name", "com.quorbel", "quorbel://done"}));
  EXPECT_EQ(made({"quorbel"}, {"wayland"}, "com.quorbel"), (Args{"quorbel", "-platform", "wayland"}));
  EXPECT_EQ(made({"quorbel"}, {}, "com.quorbel"), (Args{"quorbel"}));
  EXPECT_EQ(made({"quorbel"}, {"xcb;wayland"}, "com.quorbel"),
            (Args{"quorbel", "-platform", "xcb;wayland", "-name", "com.quorbel"}));
  EXPECT_EQ(made({"quorbel"}, {"wayland;xcb"}, "com.quorbel"), (Args{"quorbel", "-platform", "wayland;xcb"}));
}

TEST(DisplayChoice, TheWindowClassIsTheEntryIdAsQtShortensIt) {
  EXPECT_EQ(windowClassOf("com.quorbel.desktop"), "com.quorbel");
  EXPECT_EQ(windowClassOf("quorbel-url-handler"), "quorbel-url-handler");
  EXPECT_EQ(windowClassOf(".desktop"), ".desktop");
  EXPECT_EQ(windowClassOf(""), "");
}

}  // namespace
}  // namespace quorbel::platform
