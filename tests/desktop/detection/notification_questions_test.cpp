#include "desktop/detection/notification_questions.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications/sim_user_notifications.h"
#include "platform/runloop/manual_loop.h"

namespace quorbel::test {
namespace {

using platform::NotificationAuthorizationStatus;
using platform::NotificationCategory;
using platform::NotificationContent;
using platform::NotificationSetting;

class NotificationQuestionsTest : public ::testing::Test {
 protected:
  NotificationQuestionsTest() { sim.settings = {NotificationAuthorizationStatus::authorized, NotificationSetting::enabled}; }

  std::vector<std::string> actionIDs(const std::string& category) const {
    std::vector<std::string> ids;
    if (const auto* c = sim.category(category)) {
      for (const auto& a : c->actions) ids.push_back(a.identifier);
    }
    return ids;
  }

  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  platform::SimUserNotifications sim{loop};
  NoticeOutlet outlet{sim, true};
  NotificationCategories categories{outlet};
  AppQuestion apps{outlet};
  SiteQuestion sites{outlet};
};

TEST_F(NotificationQuestionsTest, EveryQuestionAndConfirmationCarriesItsTextsCategoryAndUserInfo) {
  struct Case {
    const char* name;
    std::function<void()> post;
    NotificationContent want;
  };
  const std::vector<Case> cases{
      {"app question", [&] { apps.ask("com.example.talk", "Talk"); },
       {"Recording sound from Talk",
        "Record this app? I will remember \"Always\" and \"Never\"; \"now\" applies to this recording only.",
        "quorbel.appQuestion", {{"app", "com.example.talk"}, {"label", "Talk"}, {"question", "app"}}}},
      {"app skipped", [&] { apps.confirmSkipped("Talk"); },
       {"Not recording this from Talk", "This recording was not sent. I will ask again next time.", "",
        {{"app", ""}}}},
      {"app stopped a recording", [&] { apps.confirmStopped("com.example.talk", true); },
       {"No longer recording Talk",
        "The recording that had started is kept on this computer and will not be sent to your account. "
        "Changed your mind? Press Undo.",
        "quorbel.appUndo", {{"app", "com.example.talk"}}}},
      {"app never, nothing running", [&] { apps.confirmStopped("com.example.talk", false); },
       {"No longer recording Talk", "I will not record this app any more. Changed your mind? Press Undo.",
        "quorbel.appUndo", {{"app", "com.example.talk"}}}},
      {"site question", [&] { sites.ask("meet.example"); },
       {"Recording sound from meet.example",
        "Is this a call? I will remember \"Always\" and \"Never\" for this site; \"now\" applies to this "
        "recording only.",
        "quorbel.siteQuestion", {{"site", "meet.example"}, {"question", "site"}}}},
      {"site skipped", [&] { sites.confirmSkipped("meet.example"); },
       {"Not recording this from meet.example", "This recording was not sent. I will ask again next time.", "",
        {}}},
      {"site never", [&] { sites.confirmNever("meet.example", false); },
       {"No longer recording meet.example", "I will not record this app any more. Changed your mind? Press Undo.",
        "quorbel.siteUndo", {{"site", "meet.example"}, {"answer", "never"}}}},
      {"site call", [&] { sites.confirmCall("meet.example"); },
       {"Recording meet.example right away",
        "Meetings on this site are now recorded without checking. Wrong? Press Undo.", "quorbel.siteUndo",
        {{"site", "meet.example"}, {"answer", "record"}}}},
  };
  for (const auto& c : cases) {
    sim.posted.clear();
    c.post();
    loop.runPending();
    ASSERT_EQ(sim.posted.size(), 1u) << c.name;
    EXPECT_EQ(sim.posted[0].content, c.want) << c.name;
    EXPECT_EQ(sim.posted[0].identifier.size(), 36u) << c.name;
  }
}

TEST_F(NotificationQuestionsTest, RegisteringKeepsTheFourQuestionCategoriesAndEveryExtraEverRegistered) {
  categories.registerCategories();
  ASSERT_EQ(sim.categories.size(), 4u);
  EXPECT_EQ(actionIDs("quorbel.appQuestion"),
            (std::vector<std::string>{"quorbel.app.recordOnce", "quorbel.app.keep", "quorbel.app.skipOnce",
                                      "quorbel.app.never"}));
  EXPECT_EQ(actionIDs("quorbel.siteQuestion"),
            (std::vector<std::string>{"quorbel.site.recordOnce", "quorbel.site.call", "quorbel.site.skipOnce",
                                      "quorbel.site.never"}));
  EXPECT_EQ(actionIDs("quorbel.appUndo"), std::vector<std::string>{"quorbel.app.undo"});
  EXPECT_EQ(actionIDs("quorbel.siteUndo"), std::vector<std::string>{"quorbel.site.undo"});
  const auto& never = sim.category("quorbel.siteQuestion")->actions.back();
  EXPECT_EQ(never.title, "Never");
  EXPECT_EQ(never.options, platform::NotificationAction::destructive);
  EXPECT_EQ(sim.category("quorbel.appQuestion")->actions.front().options, 0);

  const NotificationCategory meeting{"quorbel.meeting", {{"quorbel.meeting.a", "A", 0}}, 0};
  categories.registerCategories({meeting});
  EXPECT_EQ(sim.categories.size(), 5u);
  categories.registerCategories();
  ASSERT_EQ(sim.categories.size(), 5u) << "the meeting category stays";
  const NotificationCategory newer{"quorbel.meeting", {{"quorbel.meeting.b", "B", 0}}, 0};
  categories.registerCategories({newer});
  EXPECT_EQ(*sim.category("quorbel.meeting"), newer) << "a newer version replaces it";
  EXPECT_EQ(sim.categories.size(), 5u);

  // A notice's own category goes with it; the questions' categories stay.
  categories.registerCategories({{"quorbel.meeting.rec-1", {}, 0}, {"quorbel.meeting.rec-2", {}, 0}});
  EXPECT_EQ(sim.categories.size(), 7u);
  categories.forget([](const std::string& id) { return id == "quorbel.meeting.rec-1"; });
  EXPECT_EQ(sim.categories.size(), 6u);
  EXPECT_EQ(sim.category("quorbel.meeting.rec-1"), nullptr);
  EXPECT_NE(sim.category("quorbel.meeting.rec-2"), nullptr);
  EXPECT_NE(sim.category("quorbel.appQuestion"), nullptr) << "the questions are not extras";
  categories.forget([](const std::string& id) { return id == "quorbel.appQuestion"; });
  EXPECT_NE(sim.category("quorbel.appQuestion"), nullptr);
  categories.registerCategories();
  EXPECT_EQ(sim.categories.size(), 6u) << "a forgotten category does not come back";
}

TEST_F(NotificationQuestionsTest, AuthorisationDecidesWhatIsPosted) {
  using S = NotificationAuthorizationStatus;
  struct Case {
    const char* name;
    bool fromBundle;
    platform::NotificationSettings settings;
    bool grant;
    bool appPosted;
    bool siteDelivered;
  };
  const std::vector<Case> cases{
      {"never decided: the app question asks first", true, {S::notDetermined, NotificationSetting::enabled}, true,
       true, false},
      {"refused when asked", true, {S::notDetermined, NotificationSetting::enabled}, false, false, false},
      {"allowed", true, {S::authorized, NotificationSetting::enabled}, true, true, true},
      {"provisional", true, {S::provisional, NotificationSetting::enabled}, true, true, true},
      {"allowed, alerts off", true, {S::authorized, NotificationSetting::disabled}, true, true, false},
      {"denied", true, {S::denied, NotificationSetting::enabled}, true, false, false},
      {"not the tray application", false, {S::authorized, NotificationSetting::enabled}, true, false, false},
  };
  for (const auto& c : cases) {
    platform::SimUserNotifications center{loop};
    center.settings = c.settings;
    center.grant = c.grant;
    NoticeOutlet out{center, c.fromBundle};
    SiteQuestion(out).ask("meet.example", [](bool) {});
    std::optional<bool> delivered;
    SiteQuestion(out).ask("meet.example", [&](bool d) { delivered = d; });
    loop.runPending();
    ASSERT_TRUE(delivered) << c.name;
    EXPECT_EQ(*delivered, c.siteDelivered) << c.name;
    EXPECT_TRUE(center.authorizationRequests.empty()) << c.name << ": the site question never prompts";
    const auto sitePosts = center.posted.size();

    AppQuestion(out).ask("com.example.talk", "Talk");
    loop.runPending();
    EXPECT_EQ(center.posted.size() - sitePosts, c.appPosted ? 1u : 0u) << c.name;
    EXPECT_EQ(center.authorizationRequests.size(), c.fromBundle ? 1u : 0u) << c.name;
    if (c.fromBundle) {
      EXPECT_EQ(center.authorizationRequests[0], 6) << c.name;
    }

    NotificationCategories(out).registerCategories();
    EXPECT_EQ(center.categoryUpdates, c.fromBundle ? 1 : 0) << c.name;
  }
  // A failing add: the site question was not delivered.
  sim.addError = "refused";
  std::optional<bool> delivered;
  sites.ask("meet.example", [&](bool d) { delivered = d; });
  loop.runPending();
  EXPECT_EQ(delivered, false);
}

TEST(AppLabelTest, TakesTheLastPieceCapitalised) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"com.example.xos", "Xos"},         {"zoomapp", "Zoomapp"},  {"", ""},
      {"...", "..."},                     {"com.example.", "Example"}, {"com.example.ÉCRAN", "Écran"},
      {"com.example.my app", "My App"},   {"com.EXAMPLE.TEAMS", "Teams"},
  };
  for (const auto& [id, label] : cases) EXPECT_EQ(AppQuestion::appLabel(id), label) << id;
}

}  // namespace
}  // namespace quorbel::test
