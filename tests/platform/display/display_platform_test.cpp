// Which Qt platform a start's windows use, by what the session offers, and
// the arguments QApplication is made with.
#include <optional>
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
  };
  const Case cases[] = {
      {"an X11 session", {std::nullopt, true, false, false}, "xcb", true},
      {"Wayland with Xwayland, no Qt plugin", {std::nullopt, true, true, false}, "xcb", true},
      {"Wayland with Xwayland and the plugin", {std::nullopt, true, true, true}, "xcb", true},
      {"Wayland alone with the plugin", {std::nullopt, false, true, true}, "wayland", true},
      {"Wayland alone without the plugin", {std::nullopt, false, true, false}, std::nullopt, false},
      {"no display at all", {std::nullopt, false, false, false}, "offscreen", true},
      {"the user's own choice stands", {"wayland", true, true, false}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    const DisplayChoice choice = chooseDisplay(c.session);
    EXPECT_EQ(choice.platform, c.platform) << c.what;
    EXPECT_EQ(choice.usable, c.usable) << c.what;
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
}

TEST(DisplayChoice, TheWindowClassIsTheEntryIdAsQtShortensIt) {
  EXPECT_EQ(windowClassOf("com.quorbel.desktop"), "com.quorbel");
  EXPECT_EQ(windowClassOf("quorbel-url-handler"), "quorbel-url-handler");
  EXPECT_EQ(windowClassOf(".desktop"), ".desktop");
  EXPECT_EQ(windowClassOf(""), "");
}

}  // namespace
}  // namespace quorbel::platform
