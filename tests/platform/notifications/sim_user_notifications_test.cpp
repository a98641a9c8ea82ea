#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/notifications/sim_user_notifications.h"
#include "platform/runloop/manual_loop.h"

namespace quorbel::platform {
namespace {

class SimUserNotificationsTest : public ::testing::Test {
 protected:
  ManualClock clock;
  ManualLoop loop{clock};
  SimUserNotifications sim{loop};
};

TEST_F(SimUserNotificationsTest, AuthorisationSettlesOnceAndAnswersOnTheLoop) {
  struct Case {
    NotificationAuthorizationStatus before;
    bool grant;
    std::optional<std::string> error;
    bool granted;
    NotificationAuthorizationStatus after;
  };
  using S = NotificationAuthorizationStatus;
  const std::vector<Case> cases{
      {S::notDetermined, true, std::nullopt, true, S::authorized},
      {S::notDetermined, false, std::nullopt, false, S::denied},
      {S::denied, true, std::nullopt, false, S::denied},  // asked before: no prompt again
      {S::provisional, false, std::nullopt, true, S::provisional},
      {S::notDetermined, true, "daemon gone", false, S::notDetermined},
  };
  for (const auto& c : cases) {
    sim.settings.authorizationStatus = c.before;
    sim.grant = c.grant;
    sim.authorizationError = c.error;
    std::optional<bool> granted;
    std::optional<std::string> error;
    sim.requestAuthorization(6, [&](bool g, std::optional<std::string> e) {
      granted = g;
      error = e;
    });
    EXPECT_FALSE(granted) << "answers come on the loop";
    loop.runPending();
    ASSERT_TRUE(granted);
    EXPECT_EQ(*granted, c.granted);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(sim.settings.authorizationStatus, c.after);
  }
  EXPECT_EQ(sim.authorizationRequests, std::vector<int>(cases.size(), 6));
}

TEST_F(SimUserNotificationsTest, PostsAreRecordedFailuresAreNotAndResponsesCarryTheUserInfo) {
  std::vector<NotificationResponse> responses;
  sim.setResponseHandler([&](const NotificationResponse& r) { responses.push_back(r); });
  std::optional<std::optional<std::string>> outcome;
  sim.add({"A", {"t", "b", "cat", {{"app", "x"}}}}, [&](auto e) { outcome = e; });
  loop.runPending();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->has_value());

  sim.addError = "refused";
  sim.add({"B", {"t", "b", "", {}}}, [&](auto e) { outcome = e; });
  loop.runPending();
  EXPECT_EQ(*outcome, std::optional<std::string>("refused"));
  ASSERT_EQ(sim.posted.size(), 1u);

  EXPECT_FALSE(sim.respond("B", "quorbel.app.keep"));
  EXPECT_TRUE(sim.respond("A", "quorbel.app.keep"));
  loop.runPending();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0], (NotificationResponse{"quorbel.app.keep", "A", {{"app", "x"}}}));
}

}  // namespace
}  // namespace quorbel::platform
