#include <gtest/gtest.h>

#include <regex>

#include "desktop/services/oauth_return.h"
#include "desktop/services/url_text.h"
#include "tests/desktop/services_account/account_fixture.h"

namespace quorbel::test {
namespace {

using Json = nlohmann::json;
using Kind = AccountError::Kind;
using RKind = OAuthReturn::Kind;
using FKind = OAuthFailure::Kind;

TEST(Pkce, MatchesTheRfc7636Example) {
  EXPECT_EQ(Pkce::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The RFC's 32 octets encode to its verifier.
  const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                  125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                  191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  EXPECT_EQ(Pkce::base64Url(std::string(reinterpret_cast<const char*>(octets), sizeof octets)),
            "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
}

TEST(Pkce, VerifiersAreFreshAndUrlSafe) {
  const std::regex urlSafe("[A-Za-z0-9_-]{64}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto verifier = Pkce::randomVerifier();
    ASSERT_TRUE(verifier);
    EXPECT_TRUE(std::regex_match(*verifier, urlSafe)) << *verifier;
    EXPECT_EQ(Pkce::challenge(*verifier).size(), 43u);
    seen.insert(*verifier);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Pkce, AFailingRandomSourceGivesNoVerifier) {
  EXPECT_FALSE(Pkce::randomVerifier([](unsigned char*, std::size_t) { return false; }));
  EXPECT_FALSE(Pkce::randomVerifier(nullptr));
}

TEST(OAuthReturn, ParseTable) {
  struct Case {
    std::optional<std::string> url;
    OAuthReturn expected;
  };
  const auto code = [](std::string c) { return OAuthReturn{RKind::code, std::move(c), false, {}}; };
  const auto pending = [](std::string c, bool p) {
    return OAuthReturn{RKind::applePending, std::move(c), p, {}};
  };
  const auto failed = [](FKind k, std::string v) {
    return OAuthReturn{RKind::failed, "", false, {k, std::move(v)}};
  };
  const OAuthReturn malformed{};
  const OAuthReturn cancelled{RKind::cancelled, "", false, {}};
  const Case cases[] = {
      {"quorbel://auth?code=abc", code("abc")},
      {"quorbel://auth?code=a%2Bb%20c", code("a+b c")},
      {"quorbel://auth?code=first&code=second", code("first")},
      {"quorbel://auth?code=", malformed},
      {"quorbel://auth?code", malformed},
      {"quorbel://auth", malformed},
      {"quorbel://auth?", malformed},
      {std::nullopt, malformed},
      {"quorbel://auth?state=x", malformed},
      {"quorbel://auth?apple_pending=p1&private_email=1", pending("p1", true)},
      {"quorbel://auth?apple_pending=p1&private_email=true", pending("p1", false)},
      {"quorbel://auth?apple_pending=p1", pending("p1", false)},
      {"quorbel://auth?apple_pending=&code=abc", malformed},
      {"quorbel://auth?error=user_cancelled&code=abc", cancelled},
      {"quorbel://auth?error=provider_unavailable&provider=google",
       failed(FKind::unavailable, "Google")},
      {"quorbel://auth?error=provider_unavailable&provider=yandex",
       failed(FKind::generic, "provider_unavailable")},
      {"quorbel://auth?error=state_expired", failed(FKind::stale, "")},
      {"quorbel://auth?error=apple_no_email", failed(FKind::appleNoEmail, "")},
      {"quorbel://auth?error=link_required", failed(FKind::linkRequired, "")},
      {"quorbel://auth?error=", failed(FKind::generic, "")},
      {"quorbel://auth?error=boom&apple_pending=p", failed(FKind::generic, "boom")},
      {"quorbel://auth?code=abc#frag", code("abc")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OAuthReturn::parse(c.url), c.expected) << c.url.value_or("(none)");
  }
}

TEST(OAuthFailure, TextsNameTheProvider) {
  struct Case {
    OAuthFailure failure;
    std::string clicked;
    LocText text;
    std::string description;
  };
  const Case cases[] = {
      {{FKind::unavailable, "Google"}, "google", {"error.oauthUnavailable", "Google"},
       "unavailable(\"Google\")"},
      {{FKind::generic, "boom"}, "microsoft", {"error.oauthGeneric", "Microsoft"},
       "generic(\"boom\")"},
      {{FKind::generic, "boom"}, "yandex", {"error.oauthGeneric", "yandex"}, "generic(\"boom\")"},
      {{FKind::stale, ""}, "google", {"error.oauthStale", std::nullopt}, "stale"},
      {{FKind::appleNoEmail, ""}, "apple", {"error.appleNoEmail", std::nullopt}, "appleNoEmail"},
      {{FKind::linkRequired, ""}, "apple", {"error.oauthLinkRequired", std::nullopt},
       "linkRequired"},
  };
  EXPECT_EQ(OAuthFailure({FKind::generic, "boom"}).message("microsoft"), "Sign-in failed: Microsoft");
  EXPECT_EQ(OAuthFailure({FKind::generic, "boom"}).message("yandex"), "Sign-in failed: yandex");
  EXPECT_EQ(AccountError::notLoggedIn().description(), "Not signed in.");
  EXPECT_FALSE(AccountError::cancelled().description());
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure.text(c.clicked), c.text) << c.description;
    EXPECT_EQ(c.failure.description(), c.description);
  }
}

class ProviderSignIn : public AccountFixture {
 protected:
  // Starts a sign-in with `provider`; the result lands in `result`.
  void start(const std::string& provider) {
    result.reset();
    account->loginWithProvider(provider, [this](Outcome<void> o) { result = std::move(o); });
  }
  Outcome<void> finish() {
    EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }));
    return result ? *result : Outcome<void>::failure(std::runtime_error("none"));
  }
  // The challenge of the start address that was opened last.
  std::string openedChallenge() const {
    const auto items = queryItems(web.opened().back());
    for (const auto& [name, value] : items.value()) {
      if (name == "code_challenge") return value;
    }
    return "";
  }

  std::optional<Outcome<void>> result;
};

TEST_F(ProviderSignIn, OpensTheStartPageWithItsQueryInOrder) {
  start("google");
  ASSERT_EQ(web.opened().size(), 1u);
  const std::regex shape(server.baseUrl() +
                         "/auth/oauth/google/start\\?client_type=desktop&code_challenge="
                         "[A-Za-z0-9_-]{43}&lang=en");
  EXPECT_TRUE(std::regex_match(web.opened()[0], shape)) << web.opened()[0];
  EXPECT_FALSE(result) << "waits for the callback";
}

TEST_F(ProviderSignIn, ACodeIsExchangedWithTheAttemptsVerifier) {
  server.on("POST", "/auth/oauth/exchange",
            json({{"access_token", tokenWithPayload(R"({"sub":"g-1"})")},
                  {"refresh_token", "rt-g"},
                  {"expires_in", 900}}));
  server.on("GET", "/auth/me", json({{"email", "g@x.test"}}));
  start("google");
  ASSERT_TRUE(web.deliverCallback("quorbel://auth?code=one-time"));
  ASSERT_TRUE(finish().ok());

  const auto exchange = Json::parse(only("POST", "/auth/oauth/exchange").body);
  EXPECT_EQ(exchange["code"], "one-time");
  EXPECT_EQ(Pkce::challenge(exchange["code_verifier"].get<std::string>()), openedChallenge());
  EXPECT_EQ(only("GET", "/auth/me").header("Authorization"),
            "Bearer " + tokenWithPayload(R"({"sub":"g-1"})"));
  EXPECT_TRUE(account->isLoggedIn);
  EXPECT_EQ(account->email.get(), "g@x.test");
  EXPECT_EQ(account->accountID(), "g-1");
  EXPECT_EQ(stored("refresh"), "rt-g");
  EXPECT_EQ(stored("email"), "g@x.test");
  // The callback was for that attempt only.
  EXPECT_FALSE(web.deliverCallback("quorbel://auth?code=one-time"));
}

TEST_F(ProviderSignIn, AFailedEmailLookupStillSignsIn) {
  signedInWith("rt-old", "old@x.test");
  account->logout(false);
  keychain.set("kept@x.test", "email");
  server.on("POST", "/auth/oauth/exchange", json({{"access_token", "a"}, {"refresh_token", "r"}}));
  server.on("GET", "/auth/me", ScriptedResponse{500, ""});
  start("microsoft");
  web.deliverCallback("quorbel://auth?code=c");
  ASSERT_TRUE(finish().ok());
  EXPECT_TRUE(account->isLoggedIn);
  EXPECT_EQ(account->email.get(), "");
  EXPECT_EQ(stored("email"), "kept@x.test");
}

TEST_F(ProviderSignIn, ReturnsThatDoNotSignIn) {
  struct Case {
    const char* callback;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"quorbel://auth?error=user_cancelled", Kind::cancelled, ""},
      {"quorbel://auth?error=provider_unavailable&provider=google", Kind::oauth,
       "Sign-in with Google is unavailable right now. Please sign in another way."},
      {"quorbel://auth?error=server_error", Kind::oauth, "Sign-in failed: Google"},
      {"quorbel://auth?error=state_expired", Kind::oauth, "The sign-in page expired. Please try again."},
      {"quorbel://auth", Kind::badResponse, ""},
      {"quorbel://auth?code=", Kind::badResponse, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callback);
    start("google");
    ASSERT_TRUE(web.deliverCallback(c.callback));
    const auto outcome = finish();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(kindOf(outcome.error()), c.kind);
    if (c.kind == Kind::oauth) {
      try {
        outcome.get();
      } catch (const AccountError& e) {
        EXPECT_EQ(e.description(), c.message);
      }
    }
    EXPECT_FALSE(account->isLoggedIn);
  }
  EXPECT_TRUE(server.requests().empty()) << "no exchange for a failed return";
}

TEST_F(ProviderSignIn, ClosingTheSignInIsACancel) {
  start("google");
  account->cancelProviderSignIn();
  EXPECT_EQ(kindOf(finish().error()), Kind::cancelled);
  EXPECT_FALSE(web.deliverCallback("quorbel://auth?code=late"));
}

TEST_F(ProviderSignIn, ANewAttemptEndsTheOldOneCancelled) {
  std::optional<Outcome<void>> first, second;
  account->loginWithProvider("google", [&](Outcome<void> o) { first = std::move(o); });
  account->loginWithProvider("apple", [&](Outcome<void> o) { second = std::move(o); });
  ASSERT_TRUE(loop.runUntil([&] { return first.has_value(); }));
  EXPECT_EQ(kindOf(first->error()), Kind::cancelled);
  EXPECT_FALSE(second);
  web.deliverCallback("quorbel://auth?apple_pending=p");
  ASSERT_TRUE(loop.runUntil([&] { return second.has_value(); }));
  EXPECT_TRUE(second->ok());
  EXPECT_EQ(Pkce::challenge(account->applePending.get()->verifier), openedChallenge());
}

TEST_F(ProviderSignIn, ARefusedStartOrNoRandomnessFailsAtOnce) {
  web.setRefuseStart(true);
  start("google");
  ASSERT_TRUE(result);
  EXPECT_EQ(kindOf(result->error()), Kind::noBrowser) << "no opener to start: the user is told so";

  web.setRefuseStart(false);
  makeAccount([](unsigned char*, std::size_t) { return false; });
  start("google");
  ASSERT_TRUE(result);
  EXPECT_EQ(kindOf(result->error()), Kind::badResponse);
  EXPECT_TRUE(web.opened().empty()) << "never a page with a guessable verifier";

  makeAccount(Pkce::systemRandom());
  start("goo/../gle");
  ASSERT_TRUE(result);
  EXPECT_EQ(kindOf(result->error()), Kind::badResponse);
  EXPECT_TRUE(web.opened().empty());
}

TEST_F(ProviderSignIn, APageNoBrowserShowedEndsTheSignInSayingSo) {
  start("google");
  EXPECT_FALSE(result) << "waiting for the browser";
  web.failLastOpen();
  EXPECT_EQ(kindOf(finish().error()), Kind::noBrowser);
  EXPECT_FALSE(AccountError::noBrowser().description().value_or("").empty()) << "a text for the user";
  EXPECT_FALSE(web.hasPending());
  start("google");
  web.deliverCallback("quorbel://auth?error=user_cancelled");
  EXPECT_EQ(kindOf(finish().error()), Kind::cancelled) << "a new attempt goes as always";
}

TEST_F(ProviderSignIn, AnExchangeNeedingASecondFactorIsRefused) {
  server.on("POST", "/auth/oauth/exchange",
            json({{"access_token", "a"}, {"refresh_token", "r"}, {"mfa_required", true}}));
  start("google");
  web.deliverCallback("quorbel://auth?code=c");
  EXPECT_EQ(kindOf(finish().error()), Kind::mfaNotSupported);
  EXPECT_FALSE(stored("refresh"));
  EXPECT_TRUE(server.requestsTo("GET", "/auth/me").empty());
}

TEST_F(ProviderSignIn, AnApplePendingReturnWaitsForTheUsersChoice) {
  start("apple");
  web.deliverCallback("quorbel://auth?apple_pending=pend-1&private_email=1");
  ASSERT_TRUE(finish().ok());
  EXPECT_FALSE(account->isLoggedIn);
  ASSERT_TRUE(account->applePending.get());
  EXPECT_EQ(account->applePending.get()->code, "pend-1");
  EXPECT_TRUE(account->applePending.get()->privateEmail);
  EXPECT_EQ(Pkce::challenge(account->applePending.get()->verifier), openedChallenge());
  EXPECT_EQ(account->applePendingEmail.get(), "");
}

}  // namespace
}  // namespace quorbel::test
