#include <gtest/gtest.h>

#include "tests/desktop/services_account/account_fixture.h"

namespace quorbel::test {
namespace {

using Json = nlohmann::json;
using PendingKind = ApplePendingFailure::Kind;

const std::string kExpired = "Time ran out. Start signing in with Apple again.";
const std::string kLinkRequired =
    "This social account is linked to a password account. Sign in with email or link the "
    "social account in settings on the website.";

TEST(ApplePendingFailure, ClassifiesRefusals) {
  struct Case {
    int status;
    std::string body;
    ApplePendingFailure expected;
  };
  const Case cases[] = {
      {403, R"({"error":"blocked"})", {PendingKind::rejected, "blocked"}},
      {403, "not json", {PendingKind::rejected, ""}},
      {403, R"({"error":"x","code":7})", {PendingKind::rejected, ""}},
      {409, R"({"error":"link_required"})", {PendingKind::linkRequired, ""}},
      {409, R"({"error":"email_taken"})", {PendingKind::rejected, "email_taken"}},
      {409, R"({})", {PendingKind::rejected, ""}},
      {404, "", {PendingKind::expired, ""}},
      {0, "нет HTTP-ответа", {PendingKind::transient, ""}},
      {400, "", {PendingKind::transient, ""}},
      {401, "", {PendingKind::transient, ""}},
      {410, "", {PendingKind::transient, ""}},
      {500, R"({"error":"link_required"})", {PendingKind::transient, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApplePendingFailure::from(c.status, c.body), c.expected) << c.status << c.body;
  }
  EXPECT_EQ(ApplePendingFailure({PendingKind::expired, ""}).message(), kExpired);
  EXPECT_EQ(ApplePendingFailure({PendingKind::linkRequired, ""}).message(), kLinkRequired);
  EXPECT_EQ(ApplePendingFailure({PendingKind::rejected, "x"}).message(), "Sign-in failed: Apple");
  EXPECT_EQ(ApplePendingFailure({PendingKind::transient, ""}).message(), "Sign-in failed: Apple");
  EXPECT_EQ(ApplePendingFailure({PendingKind::rejected, "x"}).description(), "rejected(\"x\")");
}

class ApplePendingFlow : public AccountFixture {
 protected:
  void SetUp() override {
    std::optional<Outcome<void>> started;
    account->loginWithProvider("apple", [&](Outcome<void> o) { started = std::move(o); });
    ASSERT_TRUE(web.deliverCallback("quorbel://auth?apple_pending=pend-1"));
    ASSERT_TRUE(loop.runUntil([&] { return started.has_value(); }));
    ASSERT_TRUE(account->applePending.get());
    verifier = account->applePending.get()->verifier;
  }
  Outcome<void> call(void (Account::*member)(Account::Done<void>)) {
    return await<void>([&](auto done) { (account.get()->*member)(std::move(done)); });
  }
  std::string messageOf(const Outcome<void>& outcome) {
    try {
      outcome.get();
    } catch (const AccountError& e) {
      EXPECT_EQ(e.kind(), AccountError::Kind::oauth);
      return e.description().value_or("");
    } catch (...) {
      ADD_FAILURE() << "not an AccountError";
    }
    return "";
  }
  std::string pendingBody() const {
    return nlohmann::ordered_json({{"pending", "pend-1"}, {"code_verifier", verifier}}).dump();
  }

  std::string verifier;
};

TEST_F(ApplePendingFlow, LoadsTheEmailThenCreatesTheAccount) {
  server.on("POST", "/auth/oauth/apple/pending/info", json({{"email", "relay@apple.test"}}));
  ASSERT_TRUE(call(&Account::loadApplePendingEmail).ok());
  EXPECT_EQ(account->applePendingEmail.get(), "relay@apple.test");
  EXPECT_EQ(only("POST", "/auth/oauth/apple/pending/info").body, pendingBody());

  server.on("POST", "/auth/oauth/apple/pending/create",
            json({{"access_token", "a"}, {"refresh_token", "rt-apple"}}));
  server.on("GET", "/auth/me", json({{"email", "relay@apple.test"}}));
  ASSERT_TRUE(call(&Account::createFromApplePending).ok());
  EXPECT_EQ(only("POST", "/auth/oauth/apple/pending/create").body, pendingBody());
  EXPECT_FALSE(only("POST", "/auth/oauth/apple/pending/create").hasHeader("Authorization"));
  EXPECT_FALSE(account->applePending.get());
  EXPECT_EQ(account->applePendingEmail.get(), "");
  EXPECT_TRUE(account->isLoggedIn);
  EXPECT_EQ(account->email.get(), "relay@apple.test");
  EXPECT_EQ(stored("refresh"), "rt-apple");
}

TEST_F(ApplePendingFlow, RefusalsDropThePendingStateUnlessWorthRetrying) {
  struct Case {
    ScriptedResponse reply;
    bool stays;
    std::string message;
  };
  const Case cases[] = {
      {{500, "oops"}, true, "Sign-in failed: Apple"},
      {{409, R"({"error":"email_taken"})"}, false, "Sign-in failed: Apple"},
      {{409, R"({"error":"link_required"})"}, false, kLinkRequired},
      {{404, ""}, false, kExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    if (!account->applePending.get()) SetUp();
    server.on("POST", "/auth/oauth/apple/pending/create", c.reply);
    const auto outcome = call(&Account::createFromApplePending);
    EXPECT_EQ(messageOf(outcome), c.message);
    EXPECT_EQ(account->applePending.get().has_value(), c.stays);
    EXPECT_FALSE(account->isLoggedIn);
  }
}

TEST_F(ApplePendingFlow, ALostConnectionIsWorthRetrying) {
  server.on("POST", "/auth/oauth/apple/pending/create",
            ScriptedResponse{200, "{}", "application/json", {}, {}, true});
  const auto outcome = call(&Account::createFromApplePending);
  EXPECT_EQ(messageOf(outcome), "Sign-in failed: Apple");
  EXPECT_TRUE(account->applePending.get());
}

TEST_F(ApplePendingFlow, DeclineCancelsOnTheServer) {
  server.on("POST", "/auth/oauth/apple/pending/cancel", ScriptedResponse{200, ""});
  ASSERT_TRUE(call(&Account::declineApplePending).ok());
  EXPECT_EQ(only("POST", "/auth/oauth/apple/pending/cancel").body, pendingBody());
  EXPECT_FALSE(account->applePending.get());
}

TEST_F(ApplePendingFlow, ClosingTheWindowDiscardsALateEmail) {
  server.on("POST", "/auth/oauth/apple/pending/info", json({{"email", "late@apple.test"}}));
  server.on("POST", "/auth/oauth/apple/pending/cancel", ScriptedResponse{500, ""});
  server.hold("POST", "/auth/oauth/apple/pending/info");
  std::optional<Outcome<void>> loaded;
  account->loadApplePendingEmail([&](Outcome<void> o) { loaded = std::move(o); });
  ASSERT_TRUE(runUntilHeld(1));

  account->abandonApplePending();
  EXPECT_FALSE(account->applePending.get()) << "dropped at once";
  server.releaseHeld();
  ASSERT_TRUE(loop.runUntil([&] { return loaded.has_value(); }));
  ASSERT_TRUE(
      loop.runUntil([&] { return !server.requestsTo("POST", "/auth/oauth/apple/pending/cancel").empty(); }));
  EXPECT_EQ(account->applePendingEmail.get(), "");
  EXPECT_EQ(only("POST", "/auth/oauth/apple/pending/cancel").body, pendingBody());
}

TEST_F(ApplePendingFlow, ANewPendingSignUpReplacesTheOldOneAndItsLateEmail) {
  server.on("POST", "/auth/oauth/apple/pending/info", json({{"email", "old@apple.test"}}));
  server.hold("POST", "/auth/oauth/apple/pending/info");
  std::optional<Outcome<void>> loaded;
  account->loadApplePendingEmail([&](Outcome<void> o) { loaded = std::move(o); });
  ASSERT_TRUE(runUntilHeld(1));

  std::optional<Outcome<void>> again;
  account->loginWithProvider("apple", [&](Outcome<void> o) { again = std::move(o); });
  web.deliverCallback("quorbel://auth?apple_pending=pend-2");
  ASSERT_TRUE(loop.runUntil([&] { return again.has_value(); }));
  server.releaseHeld();
  ASSERT_TRUE(loop.runUntil([&] { return loaded.has_value(); }));
  EXPECT_EQ(account->applePending.get()->code, "pend-2");
  EXPECT_EQ(account->applePendingEmail.get(), "");
}

TEST_F(AccountFixture, PendingOperationsWithoutAPendingSignUpDoNothing) {
  for (auto member : {&Account::loadApplePendingEmail, &Account::createFromApplePending,
                      &Account::declineApplePending}) {
    EXPECT_TRUE(await<void>([&](auto done) { (account.get()->*member)(std::move(done)); }).ok());
  }
  account->abandonApplePending();
  loop.runPending();
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace quorbel::test
