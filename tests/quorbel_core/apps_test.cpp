#include <gtest/gtest.h>

#include "apps.h"

namespace quorbel::core {
namespace {

struct AppKindCase {
  const char* name;
  AppKind kind;
  bool browser;
};

TEST(AppKind, ListsAreTestedInOrderOnTheLowerCasedName) {
  const AppKindCase cases[] = {
      {"us.zoom.xos", AppKind::Call, false},
      {"US.ZOOM.XOS", AppKind::Call, false},
      {"Zoom.exe", AppKind::Call, false},
      {"com.microsoft.teams2", AppKind::Call, false},
      {"ms-teams.exe", AppKind::Call, false},
      {"com.apple.FaceTime", AppKind::Call, false},
      {"com.cisco.webexmeetingsapp", AppKind::Call, false},
      // The never-a-call list wins over the call list.
      {"com.obsproject.zoom-plugin", AppKind::NotCall, false},
      {"com.example.ZoomDictation", AppKind::NotCall, false},
      {"obs64.exe", AppKind::NotCall, false},
      {"Claude.exe", AppKind::NotCall, false},
      {"com.anthropic.claudefordesktop", AppKind::NotCall, false},
      {"com.openai.chat", AppKind::NotCall, false},
      {"Audacity.exe", AppKind::NotCall, false},
      {"NVIDIA Share.exe", AppKind::NotCall, false},
      {"com.apple.corespeech.corespeechd", AppKind::NotCall, false},
      // The call list wins over the messenger list.
      {"Skype for Business", AppKind::Call, false},
      {"SKYPE FOR BUSINESS.EXE", AppKind::Call, false},
      {"com.skype.skype", AppKind::Messenger, false},
      {"ru.keepcoder.Telegram", AppKind::Messenger, false},
      {"Telegram.exe", AppKind::Messenger, false},
      {"com.tinyspeck.slackmacgap", AppKind::Messenger, false},
      {"jp.naver.line.mac", AppKind::Messenger, false},
      {"org.whispersystems.signal-desktop", AppKind::Messenger, false},
      // Browsers are Other by kind.
      {"com.google.Chrome", AppKind::Other, true},
      {"chrome.exe", AppKind::Other, true},
      {"msedge.exe", AppKind::Other, true},
      {"com.microsoft.edgemac", AppKind::Other, true},
      {"org.mozilla.firefox", AppKind::Other, true},
      {"com.apple.Safari", AppKind::Other, true},
      {"company.thebrowser.Browser", AppKind::Other, true},
      {"Arc.exe", AppKind::Other, true},
      {"ru.yandex.desktop.yandex-browser", AppKind::Other, true},
      {"ai.perplexity.comet", AppKind::Other, true},
      // A browser name can hold a catalogue entry too.
      {"com.operasoftware.Opera.zoom", AppKind::Call, true},
      // Unknown names, empty names and the pid form.
      {"com.example.recorder", AppKind::Other, false},
      {"", AppKind::Other, false},
      {"pid:4242", AppKind::Other, false},
      // Full Unicode lower-casing: U+212A KELVIN SIGN lower-cases to "k".
      {"com.example.\u212Aakao", AppKind::Messenger, false},
      {"\u0130zoom", AppKind::Call, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appKind(c.name), c.kind) << c.name;
    EXPECT_EQ(isBrowser(c.name), c.browser) << c.name;
  }
}

TEST(AppKind, ChoiceOverridesTheCatalogue) {
  struct Case {
    const char* name;
    Choice choice;
    AppKind kind;
  } const cases[] = {
      {"audacity", Choice::None, AppKind::NotCall},
      {"audacity", Choice::Record, AppKind::Other},
      {"audacity", Choice::Never, AppKind::NotCall},
      {"us.zoom.xos", Choice::Record, AppKind::Call},
      {"us.zoom.xos", Choice::Never, AppKind::NotCall},
      {"com.skype.skype", Choice::Record, AppKind::Messenger},
      {"com.example.app", Choice::Record, AppKind::Other},
      {"com.example.app", Choice::None, AppKind::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appKindWithChoice(c.name, c.choice), c.kind)
        << c.name << " choice " << static_cast<int>(c.choice);
  }
}

TEST(ShouldAskApp, Boundaries) {
  struct Case {
    const char* name;
    bool decided;
    uint32_t asked;
    bool semi;
    double recorded;
    bool ask;
  } const cases[] = {
      {"com.example.app", false, 0, false, 29.9, false},
      {"com.example.app", false, 0, false, 30.0, true},
      {"com.example.app", false, 0, true, 0.0, true},
      {"com.example.app", false, 2, true, 0.0, true},
      {"com.example.app", false, 3, true, 100.0, false},
      {"com.example.app", true, 0, true, 100.0, false},
      {"pid:123", false, 0, true, 100.0, false},
      {"PID:123", false, 0, true, 100.0, true},  // the prefix test is case-sensitive
      {"us.zoom.xos", false, 0, true, 100.0, false},
      {"com.skype.skype", false, 0, true, 100.0, false},
      {"audacity", false, 0, true, 100.0, false},
      {"com.google.Chrome", false, 0, true, 100.0, false},
      {"", false, 0, true, 0.0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldAskApp(c.name, c.decided, c.asked, c.semi, c.recorded), c.ask)
        << c.name << " decided=" << c.decided << " asked=" << c.asked << " semi=" << c.semi
        << " recorded=" << c.recorded;
  }
}

}  // namespace
}  // namespace quorbel::core
