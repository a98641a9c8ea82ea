#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>

#include "platform/runloop/manual_loop.h"
#include "platform/runloop/thread_queue.h"

#include "tests/desktop/services_account/account_fixture.h"

namespace quorbel::test {

std::string tokenWithPayload(const std::string& payload) {
  return "eyJhbGciOiJub25lIn0." + Pkce::base64Url(payload) + ".sig";
}

namespace {

using Json = nlohmann::json;
using Kind = AccountError::Kind;

class AccountTest : public AccountFixture {};

TEST_F(AccountTest, LoadStoredReadsTheKeychainOnly) {
  account->loadStored();
  ASSERT_TRUE(loop.runUntil([&] { return account->ready(); }));
  EXPECT_FALSE(account->isLoggedIn);
  EXPECT_EQ(account->email.get(), "");

  signedInWith("rt-1", "me@x.test");
  EXPECT_TRUE(account->isLoggedIn);
  EXPECT_EQ(account->email.get(), "me@x.test");
  EXPECT_TRUE(account->ready());
  EXPECT_FALSE(account->accountID());
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(AccountTest, ConcurrentCallersShareOneRefresh) {
  signedInWith("rt-1");
  server.on("POST", "/auth/refresh", json({{"access_token", "acc-1"}, {"expires_in", 3600}}));
  server.hold("POST", "/auth/refresh");

  std::vector<Outcome<std::string>> results;
  for (int i = 0; i < 2; ++i) {
    account->accessToken([&](Outcome<std::string> o) { results.push_back(std::move(o)); });
  }
  ASSERT_TRUE(runUntilHeld(1));
  loop.runPending();
  account->accessToken([&](Outcome<std::string> o) { results.push_back(std::move(o)); });
  server.releaseHeld();
  ASSERT_TRUE(loop.runUntil([&] { return results.size() == 3; }));
  for (const auto& r : results) EXPECT_EQ(r.get(), "acc-1");
  EXPECT_EQ(server.requestsTo("POST", "/auth/refresh").size(), 1u);
  EXPECT_EQ(only("POST", "/auth/refresh").body,
            R"({"refresh_token":"rt-1","client_type":"desktop"})");
}

// Two copies of the application on one data folder and one keyring refresh
// at once: the second reads the token the first stored, never the one the
// first is spending, so the keyring never ends with a successor the server
// revoked.
TEST_F(AccountTest, CopiesOnOneDataFolderRefreshOneAfterTheOther) {
  const auto lock = temp.path() / "account.lock";
  const auto copy = [&](platform::MainLoop& main, platform::Scheduler& queue) {
    return std::make_unique<Account>(
        Account::Services{main, queue, clock, keychain, client(), web, {}, Pkce::systemRandom(), lock});
  };
  account = copy(loop, worker);
  platform::ManualLoop otherLoop{clock};
  platform::ThreadQueue otherWorker{"account-test-other"};
  auto other = copy(otherLoop, otherWorker);
  signedInWith("rt-1");
  server.on("POST", "/auth/refresh", json({{"access_token", "acc"}, {"refresh_token", "rt-2"}}));
  server.hold("POST", "/auth/refresh");

  std::optional<Outcome<std::string>> first;
  std::optional<Outcome<std::string>> second;
  account->accessToken([&](Outcome<std::string> o) { first = std::move(o); });
  ASSERT_TRUE(runUntilHeld(1));
  other->accessToken([&](Outcome<std::string> o) { second = std::move(o); });
  otherLoop.runPending();
  server.releaseHeld();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(first && second) && std::chrono::steady_clock::now() < deadline) {
    loop.runPending();
    otherLoop.runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(first && second) << "a refresh never ended";
  EXPECT_EQ(first->get(), "acc");
  EXPECT_EQ(second->get(), "acc");
  const auto refreshes = server.requestsTo("POST", "/auth/refresh");
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(refreshes[0].body, R"({"refresh_token":"rt-1","client_type":"desktop"})");
  EXPECT_EQ(refreshes[1].body, R"({"refresh_token":"rt-2","client_type":"desktop"})")
      << "the second copy refreshed with the token the first was spending";
  EXPECT_EQ(stored("refresh"), "rt-2");
}

TEST_F(AccountTest, ConcurrentCallersShareOneFailure) {
  signedInWith("rt-1");
  server.on("POST", "/auth/refresh", ScriptedResponse{503, "busy"});
  server.hold("POST", "/auth/refresh");
  std::vector<Outcome<std::string>> results;
  for (int i = 0; i < 2; ++i) {
    account->accessToken([&](Outcome<std::string> o) { results.push_back(std::move(o)); });
  }
  ASSERT_TRUE(runUntilHeld(1));
  server.releaseHeld();
  ASSERT_TRUE(loop.runUntil([&] { return results.size() == 2; }));
  for (const auto& r : results) EXPECT_EQ(statusOf(r.error()), 503);
  EXPECT_EQ(server.requestsTo("POST", "/auth/refresh").size(), 1u);
  // The next call after a failure starts afresh.
  server.on("POST", "/auth/refresh", json({{"access_token", "acc"}}));
  EXPECT_EQ(token().get(), "acc");
  EXPECT_EQ(server.requestsTo("POST", "/auth/refresh").size(), 2u);
}

TEST_F(AccountTest, TheTokenIsKeptUntilThirtySecondsBeforeExpiry) {
  struct Case {
    Json reply;
    double keptFor;
  };
  const Case cases[] = {
      {{{"access_token", "a"}}, 570},
      {{{"access_token", "a"}, {"expires_in", 3600}}, 3570},
      {{{"access_token", "a"}, {"expires_in", 31}}, 1},
  };
  for (const auto& c : cases) {
    makeAccount(Pkce::systemRandom());
    signedInWith("rt");
    server.clearLog();
    server.on("POST", "/auth/refresh", json(c.reply));
    ASSERT_EQ(token().get(), "a");
    clock.advance(c.keptFor - 0.001);
    ASSERT_EQ(token().get(), "a");
    EXPECT_EQ(server.requestsTo("POST", "/auth/refresh").size(), 1u) << c.reply.dump();
    clock.advance(0.001);
    ASSERT_EQ(token().get(), "a");
    EXPECT_EQ(server.requestsTo("POST", "/auth/refresh").size(), 2u) << c.reply.dump();
  }
  // 30 s or less: already expired, so every call refreshes.
  clock.advance(10);
  server.clearLog();
  server.on("POST", "/auth/refresh", json({{"access_token", "a"}, {"expires_in", 30}}));
  token();
  token();
  EXPECT_EQ(server.requestsTo("POST", "/auth/refresh").size(), 2u);
}

TEST_F(AccountTest, ExtremeLifetimesFromTheServerSaturate) {
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  // The lowest is due at once: every call refreshes.
  makeAccount(Pkce::systemRandom());
  signedInWith("rt");
  server.clearLog();
  server.on("POST", "/auth/refresh", json({{"access_token", "a"}, {"expires_in", lowest}}));
  ASSERT_EQ(token().get(), "a");
  ASSERT_EQ(token().get(), "a");
  EXPECT_EQ(server.requestsTo("POST", "/auth/refresh").size(), 2u);
  // The highest is kept for as long as anyone will run the application.
  server.clearLog();
  server.on("POST", "/auth/refresh", json({{"access_token", "b"}, {"expires_in", highest}}));
  ASSERT_EQ(token().get(), "b");
  clock.advance(10.0 * 365 * 24 * 3600);
  ASSERT_EQ(token().get(), "b");
  EXPECT_EQ(server.requestsTo("POST", "/auth/refresh").size(), 1u);
}

TEST_F(AccountTest, RotatedRefreshTokensAreStoredOthersKept) {
  signedInWith("rt-1");
  const int before = store->setCount();
  for (const Json& reply : {Json{{"access_token", "a"}, {"expires_in", 0}},
                            Json{{"access_token", "a"}, {"expires_in", 0}, {"refresh_token", ""}},
                            Json{{"access_token", "a"}, {"expires_in", 0}, {"refresh_token", nullptr}}}) {
    server.on("POST", "/auth/refresh", json(reply));
    ASSERT_TRUE(token().ok());
  }
  EXPECT_EQ(store->setCount(), before) << "no keychain write without a new token";
  EXPECT_EQ(stored("refresh"), "rt-1");

  server.on("POST", "/auth/refresh",
            json({{"access_token", "a"}, {"refresh_token", "rt-2"}}));
  ASSERT_TRUE(token().ok());
  EXPECT_EQ(stored("refresh"), "rt-2");
  server.clearLog();
  clock.advance(600);
  token();
  EXPECT_EQ(only("POST", "/auth/refresh").body,
            R"({"refresh_token":"rt-2","client_type":"desktop"})");
}

TEST_F(AccountTest, RefreshOutcomesDecideWhetherTheUserStaysSignedIn) {
  struct Case {
    const char* name;
    ScriptedResponse reply;
    bool failRotatedSave;
    bool staysSignedIn;
    int notices;
    int status;  // of the ApiError, or -1 for an AccountError
  };
  const Case cases[] = {
      {"401", {401, R"({"error":"revoked"})"}, false, false, 1, 401},
      {"403", {403, ""}, false, true, 0, 403},
      {"500", {500, "oops"}, false, true, 0, 500},
      {"no access token", {200, R"({"refresh_token":"rt-2"})"}, false, false, 0, -1},
      {"rotated token not saved", {200, R"({"access_token":"a","refresh_token":"rt-2"})"}, true,
       false, 1, -1},
      {"fine", {200, R"({"access_token":"a"})"}, false, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAccount(Pkce::systemRandom());
    store->clearFailures();
    signedInWith("rt-1");
    signedOutNotices = 0;
    server.on("POST", "/auth/refresh", c.reply);
    if (c.failRotatedSave) store->failSets("refresh");
    const auto result = token();
    EXPECT_EQ(account->isLoggedIn.get(), c.staysSignedIn);
    EXPECT_EQ(account->sessionRejected(), !c.staysSignedIn);
    EXPECT_EQ(signedOutNotices, c.notices);
    EXPECT_EQ(stored("refresh").has_value(), c.staysSignedIn);
    if (c.status == 0) {
      EXPECT_TRUE(result.ok());
    } else if (c.status > 0) {
      EXPECT_EQ(statusOf(result.error()), c.status);
    } else {
      EXPECT_EQ(kindOf(result.error()), Kind::notLoggedIn);
    }
  }
}

TEST_F(AccountTest, ANetworkFailureKeepsTheUserSignedIn) {
  const Account::Services services{loop, worker, clock, keychain,
                                   ApiClient(ServerConfig{"http://127.0.0.1:1", "", "", ""},
                                             ServerConfig::session(), ServerConfig::plainSession(),
                                             kVersionTag, temp.path()),
                                   web, [this] { ++signedOutNotices; }};
  account = std::make_unique<Account>(services);
  signedInWith("rt-1");
  const auto result = token();
  EXPECT_THROW(result.get(), TransportError);
  EXPECT_TRUE(account->isLoggedIn);
  EXPECT_FALSE(account->sessionRejected());
  EXPECT_EQ(stored("refresh"), "rt-1");
  EXPECT_EQ(signedOutNotices, 0);
}

TEST_F(AccountTest, WithoutAStoredRefreshTokenNothingIsAsked) {
  const auto result = token();
  EXPECT_EQ(kindOf(result.error()), Kind::notLoggedIn);
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_FALSE(account->sessionRejected());
}

TEST_F(AccountTest, ASignOutDuringARefreshWins) {
  signedInWith("rt-1");
  server.on("POST", "/auth/refresh",
            json({{"access_token", tokenWithPayload(R"({"sub":"u-9"})")},
                  {"refresh_token", "rt-rotated"}}));
  server.hold("POST", "/auth/refresh");
  std::optional<Outcome<std::string>> result;
  account->accessToken([&](Outcome<std::string> o) { result = std::move(o); });
  ASSERT_TRUE(runUntilHeld(1));
  loop.runPending();

  account->logout(false);
  server.releaseHeld();
  ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(kindOf(result->error()), Kind::notLoggedIn);
  EXPECT_FALSE(stored("refresh")) << "the rotated token of a signed-out session is dropped";
  EXPECT_FALSE(account->isLoggedIn);
  EXPECT_FALSE(account->accountID());
  // Nothing was cached either: the next call finds no refresh token.
  server.clearLog();
  EXPECT_EQ(kindOf(token().error()), Kind::notLoggedIn);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(AccountTest, LoginStoresTokensAndSignsIn) {
  server.on("POST", "/auth/login",
            json({{"access_token", tokenWithPayload(R"({"sub":"user-1"})")},
                  {"refresh_token", "rt-1"},
                  {"expires_in", 900}}));
  std::vector<bool> seen;
  account->isLoggedIn.subscribe([&](bool value) { seen.push_back(value); });
  const auto result =
      await<void>([this](auto done) { account->login("Me@X.test", "secret", std::move(done)); });
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(account->isLoggedIn);
  EXPECT_EQ(seen, std::vector<bool>{true});
  EXPECT_EQ(account->email.get(), "Me@X.test");
  EXPECT_EQ(account->accountID(), "user-1");
  EXPECT_EQ(stored("refresh"), "rt-1");
  EXPECT_EQ(stored("email"), "Me@X.test");
  EXPECT_EQ(only("POST", "/auth/login").body,
            R"({"email":"Me@X.test","password":"secret","client_type":"desktop"})");
  // The access token of the sign-in is used without a refresh.
  EXPECT_EQ(token().get(), tokenWithPayload(R"({"sub":"user-1"})"));
  EXPECT_TRUE(server.requestsTo("POST", "/auth/refresh").empty());
}

TEST_F(AccountTest, LoginRepliesThatDoNotSignIn) {
  struct Case {
    ScriptedResponse reply;
    std::optional<Kind> kind;  // absent: the ApiError comes through
  };
  const Case cases[] = {
      {json({{"access_token", "a"}, {"refresh_token", "r"}, {"mfa_required", true}}),
       Kind::mfaNotSupported},
      {json({{"access_token", "a"}, {"refresh_token", ""}}), Kind::badResponse},
      {json({{"access_token", "a"}}), Kind::badResponse},
      {json({{"refresh_token", "r"}}), Kind::badResponse},
      {ScriptedResponse{401, R"({"error":"bad_credentials"})"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    server.on("POST", "/auth/login", c.reply);
    const auto result =
        await<void>([this](auto done) { account->login("a@b.c", "pw", std::move(done)); });
    if (c.kind) {
      EXPECT_EQ(kindOf(result.error()), *c.kind);
    } else {
      EXPECT_EQ(statusOf(result.error()), 401);
    }
    EXPECT_FALSE(account->isLoggedIn);
    EXPECT_FALSE(stored("refresh"));
    EXPECT_EQ(store->setCount(), 0);
  }
  // An empty access token is still a token.
  server.on("POST", "/auth/login", json({{"access_token", ""}, {"refresh_token", "r"}}));
  EXPECT_TRUE(
      await<void>([this](auto done) { account->login("a@b.c", "pw", std::move(done)); }).ok());
  EXPECT_TRUE(account->isLoggedIn);
}

TEST_F(AccountTest, ALoginWhoseTokenCannotBeKeptDoesNotSignIn) {
  server.on("POST", "/auth/login", json({{"access_token", "a"}, {"refresh_token", "r"}}));
  store->failSets("refresh");
  const auto result =
      await<void>([this](auto done) { account->login("a@b.c", "pw", std::move(done)); });
  EXPECT_EQ(kindOf(result.error()), Kind::notLoggedIn);
  EXPECT_FALSE(account->isLoggedIn);
  EXPECT_EQ(account->email.get(), "");
  EXPECT_FALSE(stored("email"));
}

TEST_F(AccountTest, SignOutClearsEverythingOfTheSession) {
  server.on("POST", "/auth/login",
            json({{"access_token", tokenWithPayload(R"({"sub":"user-1"})")},
                  {"refresh_token", "rt-1"}}));
  ASSERT_TRUE(await<void>([this](auto d) { account->login("a@b.c", "pw", std::move(d)); }).ok());
  std::vector<std::pair<bool, bool>> seen;  // isLoggedIn, sessionRejected
  account->isLoggedIn.subscribe(
      [&](bool value) { seen.emplace_back(value, account->sessionRejected()); });

  account->logout(false);
  EXPECT_FALSE(account->isLoggedIn);
  EXPECT_EQ(account->email.get(), "");
  EXPECT_FALSE(stored("refresh"));
  EXPECT_FALSE(stored("email"));
  EXPECT_FALSE(account->accountID());
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{false, false}}));

  // The next sign-in's token has no readable "sub": no identifier is carried over.
  ASSERT_TRUE(await<void>([this](auto d) { account->login("a@b.c", "pw", std::move(d)); }).ok());
  EXPECT_EQ(account->accountID(), "user-1");
  account->logout(false);
  server.on("POST", "/auth/login", json({{"access_token", "opaque"}, {"refresh_token", "rt-2"}}));
  ASSERT_TRUE(await<void>([this](auto d) { account->login("b@b.c", "pw", std::move(d)); }).ok());
  EXPECT_FALSE(account->accountID());
}

TEST(AccountID, ReadsTheSubClaimWithoutVerifying) {
  struct Case {
    std::string token;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {tokenWithPayload(R"({"sub":"user-1"})"), "user-1"},
      // Payload bytes that need "-" and "_" in the URL-safe alphabet, unpadded.
      {"h.eyJzdWIiOiJ-fn4-Pz4_Pj8ifQ.s", "~~~>?>?>?"},
      {"a." + Pkce::base64Url(R"({"sub":"two-pieces"})"), "two-pieces"},
      {".." + Pkce::base64Url(R"({"sub":"x"})") + "..y", std::nullopt},  // empty pieces dropped: "y" is read
      {"only-one-piece", std::nullopt},
      {"a.!!!notbase64.c", std::nullopt},
      {tokenWithPayload("not json"), std::nullopt},
      {tokenWithPayload(R"(["sub"])"), std::nullopt},
      {tokenWithPayload(R"({"sub":42})"), std::nullopt},
      {tokenWithPayload(R"({"user":"x"})"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Account::accountIDFromToken(c.token), c.id) << c.token;
}

}  // namespace
}  // namespace quorbel::test
