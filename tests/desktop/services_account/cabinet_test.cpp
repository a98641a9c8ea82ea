#include "desktop/services/cabinet.h"

#include <gtest/gtest.h>

#include "tests/desktop/services_account/account_fixture.h"

namespace quorbel::test {
namespace {

using Json = nlohmann::json;

TEST(Cabinet, HandoffAddressMustBeHttpsOnTheWebDomain) {
  struct Case {
    std::string web;
    std::string body;
    bool accepted;
  };
  const std::string app = "https://app.quorbel.example";
  const Case cases[] = {
      {app, R"({"url":"https://app.quorbel.example/handoff?t=1"})", true},
      {app, R"({"url":"https://APP.Quorbel.Example/handoff?t=1"})", true},
      // Another host of the same site, and the site itself.
      {app, R"({"url":"https://auth.quorbel.example/handoff"})", true},
      {app, R"({"url":"https://id.eu.quorbel.example/handoff"})", true},
      {app, R"({"url":"https://quorbel.example/handoff"})", true},
      {"https://quorbel.example", R"({"url":"https://app.quorbel.example/handoff"})", true},
      {"https://www.quorbel.example.", R"({"url":"https://auth.quorbel.example/"})", true},
      // Other domains.
      {app, R"({"url":"https://evil.example/handoff"})", false},
      {app, R"({"url":"https://app.quorbel.example.evil.example/"})", false},
      {app, R"({"url":"https://evilquorbel.example/"})", false},
      {app, R"({"url":"https://example/"})", false},
      // A local server by address: exactly its host.
      {"http://127.0.0.1:8080", R"({"url":"https://127.0.0.1/handoff"})", true},
      {"http://127.0.0.1:8080", R"({"url":"https://10.0.0.1/handoff"})", false},
      {"http://127.0.0.1:8080", R"({"url":"https://x.0.1/handoff"})", false},
      {"http://[::1]:8080", R"({"url":"https://[::1]/handoff"})", true},
      {"http://[::1]:8080", R"({"url":"https://[::2]/handoff"})", false},
      // Not an https address at all.
      {app, R"({"url":"http://app.quorbel.example/handoff"})", false},
      {app, R"({"url":"HTTPS://app.quorbel.example/handoff"})", false},
      {app, R"({"url":"https:///nohost"})", false},
      {app, R"({"url":42})", false},
      {app, R"({"url":["https://app.quorbel.example/"]})", false},
      {app, R"(["https://app.quorbel.example/"])", false},
      {app, R"({})", false},
      {app, "not json", false},
  };
  for (const auto& c : cases) {
    const auto url = Cabinet::handoffURL(c.body, c.web);
    EXPECT_EQ(url.has_value(), c.accepted) << c.web << " " << c.body;
  }
  EXPECT_EQ(Cabinet::handoffURL(R"({"url":"https://auth.quorbel.example/h?t=1"})", app),
            "https://auth.quorbel.example/h?t=1");
}

TEST(Cabinet, FallbackIsTheLoginPageWithTheReturnPath) {
  EXPECT_EQ(Cabinet::fallbackURL(CabinetTarget::dashboard, "https://quorbel.example"),
            "https://quorbel.example/login?return=%2Fdashboard");
  EXPECT_EQ(Cabinet::fallbackURL(CabinetTarget::deleteAccount, "https://quorbel.example"),
            "https://quorbel.example/login?return=%2Fsettings%23danger-zone");
}

class CabinetFlow : public AccountFixture {
 protected:
  std::string resolve(CabinetTarget target) {
    std::optional<std::string> url;
    cabinet.resolve(target, [&](std::string u) { url = std::move(u); });
    EXPECT_TRUE(loop.runUntil([&] { return url.has_value(); }));
    return url.value_or("");
  }
  Cabinet cabinet{*account, loop, worker, client(), [this](const std::string& u) { opened.push_back(u); }};
  std::vector<std::string> opened;
};

TEST_F(CabinetFlow, SignedOutOpensTheLoginPageWithoutAsking) {
  EXPECT_EQ(resolve(CabinetTarget::deleteAccount),
            server.baseUrl() + "/login?return=%2Fsettings%23danger-zone");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(CabinetFlow, SignedInOpensTheHandoffPage) {
  signedInWith("rt");
  server.on("POST", "/auth/refresh", json({{"access_token", "acc"}}));
  // The loopback web base has host 127.0.0.1, and hand-off pages are https.
  server.on("POST", "/auth/web-handoff", json({{"url", "https://127.0.0.1/handoff?code=x"}}));
  cabinet.openCabinet(CabinetTarget::dashboard);
  ASSERT_TRUE(loop.runUntil([&] { return !opened.empty(); }));
  EXPECT_EQ(opened, std::vector<std::string>{"https://127.0.0.1/handoff?code=x"});
  const auto request = only("POST", "/auth/web-handoff");
  EXPECT_EQ(request.body, R"({"target":"dashboard"})");
  EXPECT_EQ(request.header("Authorization"), "Bearer acc");
}

TEST_F(CabinetFlow, EveryFailureEndsOnTheLoginPage) {
  signedInWith("rt");
  server.on("POST", "/auth/refresh", json({{"access_token", "acc"}, {"expires_in", 3600}}));
  const std::string fallback = server.baseUrl() + "/login?return=%2Fdashboard";
  for (const auto& reply :
       {ScriptedResponse{401, ""}, ScriptedResponse{500, ""},
        json({{"url", "http://127.0.0.1/handoff"}}), json({{"url", "https://other.test/"}}),
        ScriptedResponse{200, "[]"}}) {
    server.on("POST", "/auth/web-handoff", reply);
    EXPECT_EQ(resolve(CabinetTarget::dashboard), fallback) << reply.status << reply.body;
  }
  // No token to be had: the refresh is refused.
  account->logout(false);
  keychain.set("rt", "refresh");
  account->isLoggedIn.set(true);
  server.on("POST", "/auth/refresh", ScriptedResponse{503, ""});
  clock.advance(4000);
  EXPECT_EQ(resolve(CabinetTarget::dashboard), fallback);
}

}  // namespace
}  // namespace quorbel::test
