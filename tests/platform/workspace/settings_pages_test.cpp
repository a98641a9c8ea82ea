#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/workspace/settings_pages.h"

namespace quorbel::platform {
namespace {

struct Launch {
  std::string program;
  std::string panel;
  bool operator==(const Launch&) const = default;
};

TEST(GnomeSettingsPages, OpensTheMatchingPanelOnlyWhenInstalled) {
  struct Case {
    bool installed;
    std::string page;  // "privacy:<anchor>" or "notifications:<id>"
    std::vector<Launch> expected;
  };
  const std::string gcc = GnomeSettingsPages::program;
  const Case cases[] = {
      {true, "privacy:Privacy_Microphone", {{gcc, "microphone"}}},
      {true, "privacy:Privacy_Accessibility", {{gcc, "universal-access"}}},
      // Screen and system-audio recording has no panel.
      {true, "privacy:Privacy_ScreenCapture", {}},
      {true, "privacy:", {}},
      {true, "privacy:microphone; rm -rf ~", {}},
      {true, "notifications:com.quorbel.desktop", {{gcc, "notifications"}}},
      {true, "notifications:", {}},
      {false, "privacy:Privacy_Microphone", {}},
      {false, "notifications:com.quorbel.desktop", {}},
  };
  for (const auto& c : cases) {
    std::vector<Launch> launches;
    GnomeSettingsPages pages(
        [&](const std::string& program, const std::string& panel) {
          launches.push_back({program, panel});
          return true;
        },
        [&](const std::string& program) { return c.installed && program == gcc; });
    const auto colon = c.page.find(':');
    const auto kind = c.page.substr(0, colon);
    const auto arg = c.page.substr(colon + 1);
    if (kind == "privacy") {
      pages.openPrivacy(arg);
    } else {
      pages.openNotifications(arg);
    }
    EXPECT_EQ(launches, c.expected) << c.page << " installed=" << c.installed;
  }
}

TEST(GnomeSettingsPages, ProgramLookupNeedsAnExecutableInPath) {
  EXPECT_TRUE(programInPath("sh"));
  EXPECT_FALSE(programInPath("quorbel-no-such-program"));
  EXPECT_FALSE(programInPath("/bin/sh"));  // a path is not a program name
  EXPECT_FALSE(programInPath(""));
}

TEST(SimSettingsPages, RecordsEveryPageInOrder) {
  SimSettingsPages pages;
  pages.openPrivacy("Privacy_ScreenCapture");
  pages.openNotifications("app.id");
  EXPECT_EQ(pages.opened(),
            (std::vector<std::string>{"privacy:Privacy_ScreenCapture", "notifications:app.id"}));
  pages.clear();
  EXPECT_TRUE(pages.opened().empty());
}

}  // namespace
}  // namespace quorbel::platform
