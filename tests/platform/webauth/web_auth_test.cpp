#include "platform/webauth/sim_web_auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/runloop/clock.h"
#include "platform/runloop/manual_loop.h"

namespace quorbel::platform {
namespace {

struct Outcome {
  std::optional<std::string> callback;
  std::optional<WebAuthError> error;
};

class WebAuthTest : public ::testing::Test {
 protected:
  std::unique_ptr<WebAuthSession> session(const std::string& start,
                                          std::vector<Outcome>& outcomes) {
    return web.makeSession(start, "quorbel", [&outcomes](auto callback, auto error) {
      outcomes.push_back({std::move(callback), std::move(error)});
    });
  }

  ManualClock clock;
  ManualLoop loop{clock};
  SimWebAuth web{loop};
};

TEST_F(WebAuthTest, OpensTheStartPageAndTakesOneCallbackOnTheLoop) {
  std::vector<Outcome> outcomes;
  auto attempt = session("https://auth.test/start", outcomes);
  ASSERT_TRUE(attempt->start());
  EXPECT_EQ(web.opened(), std::vector<std::string>{"https://auth.test/start"});
  EXPECT_TRUE(web.hasPending());

  EXPECT_TRUE(web.deliverCallback("quorbel://done?code=abc"));
  EXPECT_TRUE(outcomes.empty()) << "completions arrive through the loop";
  loop.runPending();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].callback, "quorbel://done?code=abc");
  EXPECT_FALSE(outcomes[0].error);

  // Once only: a replayed callback finds nobody.
  EXPECT_FALSE(web.deliverCallback("quorbel://done?code=abc"));
  attempt->cancel();
  loop.runPending();
  EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(WebAuthTest, RefusesCallbacksNobodyIsWaitingFor) {
  std::vector<Outcome> outcomes;
  EXPECT_FALSE(web.deliverCallback("quorbel://done?code=early"));

  auto attempt = session("https://auth.test/start", outcomes);
  EXPECT_FALSE(web.deliverCallback("quorbel://done?code=before-start"));
  ASSERT_TRUE(attempt->start());
  EXPECT_FALSE(web.deliverCallback("https://evil.test/?code=x")) << "another scheme";
  EXPECT_FALSE(web.deliverCallback("quorbelx://done?code=x"));
  EXPECT_TRUE(web.deliverCallback("QUORBEL:/done?code=ok"));
  loop.runPending();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].callback, "QUORBEL:/done?code=ok");
}

TEST_F(WebAuthTest, CancelEndsTheAttemptWithTheUserCancelledCode) {
  std::vector<Outcome> outcomes;
  auto attempt = session("https://auth.test/start", outcomes);
  ASSERT_TRUE(attempt->start());
  attempt->cancel();
  attempt->cancel();
  loop.runPending();
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].error);
  EXPECT_EQ(outcomes[0].error->code, WebAuthError::cancelledByUser);
  EXPECT_FALSE(web.deliverCallback("quorbel://done?code=late"));
}

TEST_F(WebAuthTest, ANewAttemptCancelsTheOldOneAndTakesTheCallback) {
  std::vector<Outcome> first, second;
  auto a = session("https://auth.test/a", first);
  auto b = session("https://auth.test/b", second);
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(b->start());
  EXPECT_TRUE(web.deliverCallback("quorbel://done?code=for-b"));
  loop.runPending();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].error);
  EXPECT_EQ(first[0].error->code, WebAuthError::cancelledByUser);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].callback, "quorbel://done?code=for-b");
  EXPECT_FALSE(a->start()) << "a finished attempt cannot start again";
}

TEST_F(WebAuthTest, ARefusedStartNeverCompletes) {
  std::vector<Outcome> outcomes;
  web.setRefuseStart(true);
  auto attempt = session("https://auth.test/start", outcomes);
  EXPECT_FALSE(attempt->start());
  EXPECT_FALSE(web.hasPending());
  EXPECT_FALSE(web.deliverCallback("quorbel://done?code=x"));
  attempt.reset();
  loop.runPending();
  EXPECT_TRUE(outcomes.empty());
}

TEST_F(WebAuthTest, DroppingAPendingSessionCancelsIt) {
  std::vector<Outcome> outcomes;
  auto attempt = session("https://auth.test/start", outcomes);
  ASSERT_TRUE(attempt->start());
  attempt.reset();
  loop.runPending();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].error);
  EXPECT_FALSE(web.hasPending());
}

}  // namespace
}  // namespace quorbel::platform
