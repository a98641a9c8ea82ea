#include "platform/webauth/sim_web_auth.h"
#include "platform/webauth/xdg_web_auth.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/runloop/clock.h"
#include "platform/runloop/manual_loop.h"
#include "tests/support/temp_dir.h"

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

// The real opener, a stand-in for xdg-open that notes it ran: one that fails
// (no browser to be found or started) ends the attempt; one that succeeds
// leaves it waiting for the callback.
TEST(XdgWebAuthTest, AnOpenerThatFailsEndsTheAttemptAndOneThatWorksLeavesItWaiting) {
  test::TempDir dir;
  struct Case {
    int status;
    bool ends;
  };
  for (const Case c : {Case{3, true}, Case{4, true}, Case{0, false}}) {
    SCOPED_TRACE(c.status);
    const auto ran = dir / ("ran-" + std::to_string(c.status));
    const auto script = dir / ("opener-" + std::to_string(c.status));
    test::writeFile(script, "#!/bin/sh\n: > '" + ran.string() + "'\nexit " + std::to_string(c.status) + "\n");
    ::chmod(script.c_str(), 0755);
    ManualClock clock;
    ManualLoop loop{clock};
    XdgWebAuth web(loop, script.string());
    std::vector<Outcome> outcomes;
    auto session = web.makeSession("https://auth.test/start?c=1", "quorbel", [&](auto callback, auto error) {
      outcomes.push_back({std::move(callback), std::move(error)});
    });
    ASSERT_TRUE(session->start());
    // The opener runs for real; once it ran, its end is a moment away.
    auto pumpFor = [&](std::chrono::milliseconds limit, const std::function<bool()>& done) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        loop.runPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      loop.runPending();
    };
    pumpFor(std::chrono::seconds(10), [&] { return std::filesystem::exists(ran); });
    pumpFor(c.ends ? std::chrono::seconds(10) : std::chrono::milliseconds(300), [&] { return !outcomes.empty(); });
    if (c.ends) {
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_FALSE(outcomes[0].callback);
      ASSERT_TRUE(outcomes[0].error);
      EXPECT_EQ(outcomes[0].error->code, WebAuthError::couldNotOpen);
      EXPECT_FALSE(web.hasPending());
    } else {
      EXPECT_TRUE(outcomes.empty());
      EXPECT_TRUE(web.deliverCallback("quorbel://auth?code=x"));
    }
  }
}

}  // namespace
}  // namespace quorbel::platform
