#include <gtest/gtest.h>

#include <algorithm>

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

TEST(DesktopSettingsPages, OpensTheRunningDesktopsPanelWhereItHasOne) {
  struct Case {
    std::vector<std::string> installed;
    std::string desktop;  // XDG_CURRENT_DESKTOP
    std::string page;     // "privacy:<anchor>" or "notifications:<id>"
    std::vector<Launch> expected;
  };
  const std::string gnome = DesktopSettingsPages::gnomeProgram;
  const std::string kde = DesktopSettingsPages::kdeProgram;
  const Case cases[] = {
      {{gnome}, "GNOME", "privacy:Privacy_Microphone", {{gnome, "microphone"}}},
      {{gnome}, "ubuntu:GNOME", "privacy:Privacy_Accessibility", {{gnome, "universal-access"}}},
      // Screen and system-audio recording has no panel.
      {{gnome}, "GNOME", "privacy:Privacy_ScreenCapture", {}},
      {{gnome}, "GNOME", "privacy:", {}},
      {{gnome}, "GNOME", "privacy:microphone; rm -rf ~", {}},
      {{gnome}, "GNOME", "notifications:com.quorbel.desktop", {{gnome, "notifications"}}},
      {{gnome}, "GNOME", "notifications:", {}},
      {{kde}, "KDE", "privacy:Privacy_Accessibility", {{kde, "kcm_access"}}},
      {{kde}, "KDE", "notifications:com.quorbel.desktop", {{kde, "kcm_notifications"}}},
      // KDE has no microphone grant: nothing opens, not GNOME's panel either.
      {{gnome, kde}, "KDE", "privacy:Privacy_Microphone", {}},
      // Both installed: the running desktop's own application is used.
      {{gnome, kde}, "KDE", "privacy:Privacy_Accessibility", {{kde, "kcm_access"}}},
      {{gnome, kde}, "GNOME", "privacy:Privacy_Accessibility", {{gnome, "universal-access"}}},
      {{gnome, kde}, "", "privacy:Privacy_Accessibility", {{gnome, "universal-access"}}},
      // Only the other desktop's application installed: it still opens.
      {{kde}, "XFCE", "privacy:Privacy_Accessibility", {{kde, "kcm_access"}}},
      {{gnome}, "KDE", "privacy:Privacy_Accessibility", {{gnome, "universal-access"}}},
      {{}, "GNOME", "privacy:Privacy_Microphone", {}},
      {{}, "KDE", "notifications:com.quorbel.desktop", {}},
  };
  for (const auto& c : cases) {
    std::vector<Launch> launches;
    DesktopSettingsPages pages(
        [&](const std::string& program, const std::string& panel) {
          launches.push_back({program, panel});
          return true;
        },
        [&](const std::string& program) {
          return std::find(c.installed.begin(), c.installed.end(), program) != c.installed.end();
        },
        c.desktop);
    const auto colon = c.page.find(':');
    const auto kind = c.page.substr(0, colon);
    const auto arg = c.page.substr(colon + 1);
    if (kind == "privacy") {
      pages.openPrivacy(arg);
    } else {
      pages.openNotifications(arg);
    }
    EXPECT_EQ(launches, c.expected) << c.page << " on " << c.desktop;
  }
}

TEST(DesktopSettingsPages, ProgramLookupNeedsAnExecutableInPath) {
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
