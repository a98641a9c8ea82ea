#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop/services/api_client.h"
#include "upload_core/client_version.h"
#include "upload_core/part_address.h"
#include "upload_core/request_headers.h"

namespace quorbel {
namespace {

TEST(EnsureOK, OnlyTwoHundredsPass) {
  struct Case {
    int status;
    bool ok;
  };
  for (const Case c : {Case{199, false}, Case{200, true}, Case{204, true}, Case{299, true},
                       Case{300, false}, Case{401, false}, Case{503, false}}) {
    HttpResponse response;
    response.isHttp = true;
    response.status = c.status;
    response.url = "http://127.0.0.1:1/auth/me";
    response.body = "{\"error\":\"x\"}";
    if (c.ok) {
      EXPECT_NO_THROW(ApiClient::ensureOK(response)) << c.status;
      continue;
    }
    try {
      ApiClient::ensureOK(response);
      ADD_FAILURE() << c.status << " passed";
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status(), c.status);
      EXPECT_EQ(error.body(), "{\"error\":\"x\"}");
    }
  }
}

TEST(EnsureOK, BodyThatIsNotUtf8BecomesEmpty) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0", "\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0"},
      {"bad \xff byte", ""},
      {"cut \xd0", ""},
      {"overlong \xc0\xaf", ""},
      {"surrogate \xed\xa0\x80", ""},
  };
  for (const auto& c : cases) {
    HttpResponse response;
    response.isHttp = true;
    response.status = 500;
    response.body = c.body;
    try {
      ApiClient::ensureOK(response);
      ADD_FAILURE();
    } catch (const ApiError& error) {
      EXPECT_EQ(error.body(), c.expected) << c.body;
    }
  }
}

TEST(EnsureOK, AReplyWithoutStatusIsStatusZero) {
  HttpResponse response;  // not HTTP
  try {
    ApiClient::ensureOK(response);
    ADD_FAILURE();
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), 0);
    EXPECT_EQ(error.body(), "нет HTTP-ответа");
    EXPECT_EQ(error.description(), "HTTP 0: нет HTTP-ответа");
  }
}

TEST(ApiError, DescriptionKeepsTwoHundredCharactersOfTheBody) {
  const std::string body = std::string(150, 'a') + std::string(150, 'b');
  EXPECT_EQ(ApiError(502, body).description(),
            "HTTP 502: " + std::string(150, 'a') + std::string(50, 'b'));
  // Characters, not bytes: Cyrillic letters are never cut in half.
  std::string cyrillic;
  for (int i = 0; i < 300; ++i) cyrillic += "ж";
  const auto described = ApiError(400, cyrillic).description();
  EXPECT_EQ(described.size(), std::string("HTTP 400: ").size() + 200 * 2);
  EXPECT_EQ(std::string(ApiError(400, "short").what()), "HTTP 400: short");
  // A character is what a reader sees: a flag, a letter with its accent.
  std::string flags, accented;
  for (int i = 0; i < 250; ++i) flags += "\U0001F1F7\U0001F1FA";
  for (int i = 0; i < 250; ++i) accented += "e\u0301";
  std::string flags200, accented200;
  for (int i = 0; i < 200; ++i) flags200 += "\U0001F1F7\U0001F1FA";
  for (int i = 0; i < 200; ++i) accented200 += "e\u0301";
  EXPECT_EQ(ApiError(500, flags).description(), "HTTP 500: " + flags200);
  EXPECT_EQ(ApiError(500, accented).description(), "HTTP 500: " + accented200);
}

TEST(TokenPair, DecodesEveryFieldAsOptional) {
  struct Case {
    const char* body;
    std::optional<std::string> access;
    std::optional<std::string> refresh;
    std::optional<std::int64_t> expires;
    std::optional<bool> mfa;
  };
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"mfa_required":false})", "a",
       "r", 3600, false},
      {R"({"access_token":"a","expires_in":900})", "a", std::nullopt, 900, std::nullopt},
      {R"({"access_token":"a","expires_in":900,"refresh_token":null})", "a", std::nullopt, 900,
       std::nullopt},
      {R"({})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"mfa_required":true,"access_token":"a","refresh_token":"r"})", "a", "r", std::nullopt,
       true},
      {R"({"access_token":"","refresh_token":"","other":[1,2]})", "", "", std::nullopt,
       std::nullopt},
      {R"({"expires_in":900.0})", std::nullopt, std::nullopt, 900, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto pair = TokenPair::decode(c.body);
    EXPECT_EQ(pair.accessToken, c.access) << c.body;
    EXPECT_EQ(pair.refreshToken, c.refresh) << c.body;
    EXPECT_EQ(pair.expiresIn, c.expires) << c.body;
    EXPECT_EQ(pair.mfaRequired, c.mfa) << c.body;
  }
}

TEST(TokenPair, FieldsOfTheWrongTypeFailTheReply) {
  for (const char* body : {R"({"access_token":5})", R"({"refresh_token":true})",
                           R"({"expires_in":"900"})", R"({"expires_in":9.5})",
                           R"({"mfa_required":"true"})", R"({"mfa_required":1})", R"([])",
                           R"("text")", "not json", ""}) {
    EXPECT_THROW(TokenPair::decode(body), DecodeError) << body;
  }
}

TEST(ClientVersion, TagTable) {
  struct Case {
    const char* version;
    const char* build;
    const char* tag;
  };
  const Case cases[] = {
      {"1.4.2", "87", "mac/1.4.2+87"},
      {"1.4.2", "0", "mac/1.4.2"},
      {"1.4.2", "", "mac/1.4.2"},
      {"1.2 beta (7)", "0", "mac/1.2beta7"},
      {"", "0", "mac/0"},
      {"()/+ ", "0", "mac/0"},
      {"1.4.2", "00", "mac/1.4.2+00"},
      {"1.0β", "1", "mac/1.0β+1"},
      {"1+2/3", "4/5+6", "mac/123+456"},
      {"1234567890123456789012345678901234567890", "12345678901234567890",
       "mac/12345678901234567890123456789012+1234567890123456"},
      {"v_1-2", "x", "mac/v_1-2+x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upload::ClientVersion::tag("mac", c.version, c.build), c.tag)
        << c.version << " / " << c.build;
  }
}

TEST(ClientVersion, CutsWholeCharactersNotBytes) {
  // 40 letters with a combining accent each: 32 characters survive whole.
  std::string version;
  for (int i = 0; i < 40; ++i) version += "e\xcc\x81";
  std::string expected = "mac/";
  for (int i = 0; i < 32; ++i) expected += "e\xcc\x81";
  EXPECT_EQ(upload::ClientVersion::tag("mac", version, "0"), expected);
  // Bytes that are not UTF-8 are dropped like punctuation.
  EXPECT_EQ(upload::ClientVersion::tag("mac", "1.\xff" "2", "0"), "mac/1.2");
}

TEST(RequestHeaders, FixedHeadersWinOverExtraOnes) {
  using upload::HeaderMap;
  using upload::RequestHeaders;
  const HeaderMap extra = {{"Authorization", "x"}, {"Idempotency-Key", "k"}};
  EXPECT_EQ(RequestHeaders::build("v", "t", std::nullopt, extra),
            (HeaderMap{{"Authorization", "Bearer t"},
                       {"Idempotency-Key", "k"},
                       {"X-Client-Version", "v"}}));
  EXPECT_EQ(RequestHeaders::build("v", std::nullopt, std::nullopt, extra),
            (HeaderMap{{"Authorization", "x"}, {"Idempotency-Key", "k"}, {"X-Client-Version", "v"}}));
  EXPECT_EQ(RequestHeaders::build("v", "", "application/json"),
            (HeaderMap{{"Authorization", "Bearer "},
                       {"Content-Type", "application/json"},
                       {"X-Client-Version", "v"}}));
  // Names differing only in case are one header: the fixed value replaces it.
  const auto mixed = RequestHeaders::build(
      "v", "t", "text/plain",
      {{"authorization", "x"}, {"content-type", "y"}, {"x-client-version", "z"}});
  EXPECT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed.at("AUTHORIZATION"), "Bearer t");
  EXPECT_EQ(mixed.at("Content-Type"), "text/plain");
  EXPECT_EQ(mixed.at("X-Client-Version"), "v");
}

TEST(ServerConfig, DefaultsComeFromTheWebHost) {
  const auto config = ServerConfig::defaults("quorbel.example");
  EXPECT_EQ(config.auth, "https://auth.quorbel.example");
  EXPECT_EQ(config.bff, "https://api.quorbel.example");
  EXPECT_EQ(config.ingest, "https://ingest.quorbel.example");
  EXPECT_EQ(config.web, "https://quorbel.example");
  EXPECT_EQ(config.registerURL(), "https://quorbel.example/login?mode=register");
}

TEST(ServerConfig, OverridesAreTakenOnlyWhenSafe) {
  struct Case {
    const char* value;
    std::optional<std::string> accepted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:9000/", "http://localhost:9000"},
      {"https://auth.staging.example", "https://auth.staging.example"},
      {"http://auth.staging.example", std::nullopt},
      {"https://user:pw@auth.example", std::nullopt},
      {"https://auth.example/v1", std::nullopt},
      {"https://auth.example?x=1", std::nullopt},
      {"ftp://auth.example", std::nullopt},
      {"not an address", std::nullopt},
      // Loopback is an address, never a name that only begins like one.
      {"http://127.attacker.example", std::nullopt},
      {"http://127.0.0.1.attacker.example:8443", std::nullopt},
      {"http://localhost.attacker.example", std::nullopt},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://LOCALHOST:9000", "http://LOCALHOST:9000"},
      {"http://[::2]", std::nullopt},
      {"http://128.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerConfig::acceptBase(c.value), c.accepted) << c.value;
    // Part addresses from the server follow the same rule for plain http.
    const std::string value = c.value;
    if (value.rfind("http://", 0) == 0 && value.find('@') == std::string::npos) {
      EXPECT_EQ(upload::isAllowedPartAddress(value + "/part?sig=x"), c.accepted.has_value())
          << c.value;
    }
  }
  const auto config = ServerConfig::fromInfo("quorbel.example", [](const std::string& key) {
    if (key == "QuorbelAuthBase") return std::optional<std::string>("http://127.0.0.1:1");
    if (key == "QuorbelWebBase") return std::optional<std::string>("http://evil.example");
    return std::optional<std::string>();
  });
  EXPECT_EQ(config.auth, "http://127.0.0.1:1");
  EXPECT_EQ(config.bff, "https://api.quorbel.example");
  EXPECT_EQ(config.web, "https://quorbel.example");
}

TEST(WireDates, Iso8601AndHttpDates) {
  using namespace std::chrono;
  const auto may7 = sys_days{year{2024} / May / 7} + hours{10};
  EXPECT_EQ(iso8601(may7 + milliseconds{750}), "2024-05-07T10:00:00Z");
  EXPECT_EQ(httpDate("Tue, 07 May 2024 10:00:00 GMT"), may7);
  for (const char* bad : {"", "Tue, 07 May 2024 10:00:00 UTC", "Tue, 7 May 2024 10:00:00 GMT",
                          "Xyz, 07 May 2024 10:00:00 GMT", "Tue, 07 Foo 2024 10:00:00 GMT",
                          "Tue, 31 Feb 2024 10:00:00 GMT", "Tue, 07 May 2024 25:00:00 GMT"}) {
    EXPECT_FALSE(httpDate(bad)) << bad;
  }
  // The clock holds 21 Sep 1677 00:12:43.145 to 11 Apr 2262 23:47:16.854;
  // a date outside is refused, not wrapped.
  const auto first = sys_days{year{1677} / September / 21} + minutes{12} + seconds{44};
  const auto last = sys_days{year{2262} / April / 11} + hours{23} + minutes{47} + seconds{16};
  EXPECT_EQ(httpDate("Tue, 21 Sep 1677 00:12:44 GMT"), first);
  EXPECT_EQ(httpDate("Fri, 11 Apr 2262 23:47:16 GMT"), last);
  for (const char* beyond : {"Tue, 21 Sep 1677 00:12:43 GMT", "Fri, 11 Apr 2262 23:47:17 GMT",
                             "Mon, 01 Jan 4048 00:00:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT",
                             "Mon, 01 Jan 0000 00:00:00 GMT", "Mon, 01 Jan 1600 00:00:00 GMT"}) {
    EXPECT_FALSE(httpDate(beyond)) << beyond;
  }
}

}  // namespace
}  // namespace quorbel
