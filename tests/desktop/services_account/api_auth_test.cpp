#include <gtest/gtest.h>

#include "tests/desktop/services_account/api_fixture.h"

namespace quorbel::test {
namespace {

using Json = nlohmann::json;

class AuthCalls : public ApiFixture {};

TEST_F(AuthCalls, TokenCallsPostTheirBodiesWithoutBearer) {
  const Json tokens = {{"access_token", "acc"}, {"refresh_token", "ref"}, {"expires_in", 900}};
  struct Case {
    const char* path;
    std::function<TokenPair(const ApiClient&)> call;
    const char* body;
  };
  const Case cases[] = {
      {"/auth/login", [](const ApiClient& c) { return c.login("a@b.c", "p\"w"); },
       R"({"email":"a@b.c","password":"p\"w","client_type":"desktop"})"},
      {"/auth/refresh", [](const ApiClient& c) { return c.refresh("rt"); },
       R"({"refresh_token":"rt","client_type":"desktop"})"},
      {"/auth/oauth/exchange", [](const ApiClient& c) { return c.exchangeHandoff("cd", "vf"); },
       R"({"code":"cd","code_verifier":"vf"})"},
      {"/auth/oauth/apple/pending/create",
       [](const ApiClient& c) { return c.applePendingCreate("pd", "vf"); },
       R"({"pending":"pd","code_verifier":"vf"})"},
  };
  for (const auto& c : cases) {
    server.on("POST", c.path, json(tokens));
    const auto pair = c.call(client());
    EXPECT_EQ(pair.accessToken, "acc");
    EXPECT_EQ(pair.refreshToken, "ref");
    EXPECT_EQ(pair.expiresIn, 900);

    const auto request = only("POST", c.path);
    EXPECT_EQ(request.body, c.body) << c.path;
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-Client-Version"), kVersionTag);
    EXPECT_EQ(request.header("User-Agent"), ServerConfig::userAgent);
    EXPECT_FALSE(request.hasHeader("Authorization")) << c.path;
  }
}

TEST_F(AuthCalls, RefusalsCarryStatusAndBody) {
  server.on("POST", "/auth/refresh", ScriptedResponse{401, R"({"error":"expired"})"});
  try {
    client().refresh("rt");
    FAIL();
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(error.body(), R"({"error":"expired"})");
  }
}

TEST_F(AuthCalls, TokenReplyOfTheWrongShapeFails) {
  server.on("POST", "/auth/login", ScriptedResponse{200, R"({"access_token":42})"});
  EXPECT_THROW(client().login("a", "b"), DecodeError);
}

TEST_F(AuthCalls, MeSendsTheBearerAndForgivesOddReplies) {
  struct Case {
    ScriptedResponse reply;
    std::optional<std::string> email;
  };
  const Case cases[] = {
      {json({{"email", "me@x.test"}}), "me@x.test"},
      {json({{"email", nullptr}}), std::nullopt},
      {json(Json::array({1})), std::nullopt},
      {json({{"email", 5}}), std::nullopt},
      {ScriptedResponse{200, "garbage"}, std::nullopt},
  };
  for (const auto& c : cases) {
    server.clearLog();
    server.on("GET", "/auth/me", c.reply);
    EXPECT_EQ(client().me("acc"), c.email) << c.reply.body;
    const auto request = only("GET", "/auth/me");
    EXPECT_EQ(request.header("Authorization"), "Bearer acc");
    EXPECT_FALSE(request.hasHeader("Content-Type"));
    EXPECT_EQ(request.body, "");
  }
  server.on("GET", "/auth/me", ScriptedResponse{401, ""});
  try {
    client().me("acc");
    FAIL();
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), 401);
  }
}

TEST_F(AuthCalls, ApplePendingInfoAndCancel) {
  server.on("POST", "/auth/oauth/apple/pending/info", json({{"email", "new@x.test"}}));
  EXPECT_EQ(client().applePendingInfo("pd", "vf"), "new@x.test");
  const auto info = only("POST", "/auth/oauth/apple/pending/info");
  EXPECT_EQ(info.body, R"({"pending":"pd","code_verifier":"vf"})");
  EXPECT_FALSE(info.hasHeader("Authorization"));

  server.on("POST", "/auth/oauth/apple/pending/info", ScriptedResponse{200, "[]"});
  EXPECT_EQ(client().applePendingInfo("pd", "vf"), std::nullopt);

  for (const char* body : {"", "whatever", "{}"}) {
    server.on("POST", "/auth/oauth/apple/pending/cancel", ScriptedResponse{200, body});
    EXPECT_NO_THROW(client().applePendingCancel("pd", "vf")) << body;
  }
  server.on("POST", "/auth/oauth/apple/pending/cancel", ScriptedResponse{404, ""});
  EXPECT_THROW(client().applePendingCancel("pd", "vf"), ApiError);
}

TEST_F(AuthCalls, WebHandoffReturnsTheBodyUnparsed) {
  server.on("POST", "/auth/web-handoff", ScriptedResponse{200, "{\"url\": \"https://x\"} "});
  EXPECT_EQ(client().webHandoff("dashboard", "acc"), "{\"url\": \"https://x\"} ");
  const auto request = only("POST", "/auth/web-handoff");
  EXPECT_EQ(request.body, R"({"target":"dashboard"})");
  EXPECT_EQ(request.header("Authorization"), "Bearer acc");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(AuthCalls, NoReplyIsATransportError) {
  server.on("POST", "/auth/login", ScriptedResponse{200, "{}", "application/json", {}, {}, true});
  EXPECT_THROW(client().login("a", "b"), TransportError);

  // Nobody listens on the base at all.
  const ApiClient nowhere(ServerConfig{"http://127.0.0.1:1", "", "", ""}, ServerConfig::session(),
                          ServerConfig::plainSession(), kVersionTag, temp.path());
  EXPECT_THROW(nowhere.login("a", "b"), TransportError);
}

TEST(HttpSession, GivesUpOnARequestThatStaysSilent) {
  LoopbackServer slow;
  slow.on("GET", "/slow", ScriptedResponse{200, "late", "text/plain"});
  slow.hold("GET", "/slow");  // answered only when the server goes, long after the time-out
  HttpRequest request;
  request.url = slow.baseUrl() + "/slow";
  request.timeout = 1;
  EXPECT_THROW(ServerConfig::session().send(request), TransportError);
}

}  // namespace
}  // namespace quorbel::test
