#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/desktop/services/telemetry_fixture.h"

namespace quorbel::test {
namespace {

using nlohmann::json;

TEST_F(TelemetryTest, StartsOnlyWithAUsableKeyAndWithoutAStoredRefusal) {
  struct Case {
    const char* name;
    json info;  // GlitchTipDSN filled in when "dsn" is true
    std::optional<json> stored;  // "telemetryEnabled"
    bool on;
  };
  const std::string dsn = tracker.dsn();
  const Case cases[] = {
      {"key present, nothing stored", {{"GlitchTipDSN", dsn}}, std::nullopt, true},
      {"stored false", {{"GlitchTipDSN", dsn}}, json(false), false},
      {"stored true", {{"GlitchTipDSN", dsn}}, json(true), true},
      {"stored as the text no", {{"GlitchTipDSN", dsn}}, json("no"), true},
      {"key missing", json::object(), std::nullopt, false},
      {"key empty", {{"GlitchTipDSN", ""}}, std::nullopt, false},
      {"key a placeholder", {{"GlitchTipDSN", "__GLITCHTIP_DSN__"}}, std::nullopt, false},
      {"key not a text", {{"GlitchTipDSN", 5}}, std::nullopt, false},
      {"key names no tracker", {{"GlitchTipDSN", "not a key"}}, std::nullopt, false},
      {"key sends in clear to another host", {{"GlitchTipDSN", "http://key@tracker.example/1"}},
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    defaults.remove("telemetryEnabled");
    if (c.stored) {
      if (c.stored->is_boolean()) defaults.setBool("telemetryEnabled", c.stored->get<bool>());
      else defaults.setString("telemetryEnabled", c.stored->get<std::string>());
    }
    startWith(c.info);
    EXPECT_EQ(Telemetry::enabled(), c.on);
    Telemetry::warn("проверка", "test.start", c.name);
    Telemetry::crumb("шаг", "test");
    Telemetry::identify("acc", true);
    Telemetry::stop();
  }
  tracker.server().clearLog();
  EXPECT_EQ(tracker.itemsOfType("event").size(), 3u);  // one per case that started
}

TEST_F(TelemetryTest, ReleaseNameAndGlobalTagsComeFromTheInfoDictionary) {
  struct Case {
    json extraInfo;
    std::string release, dist, environment;
  } cases[] = {
      {{{"CFBundleShortVersionString", "1.4.2"}, {"CFBundleVersion", "77"}, {"QuorbelEnvironment", "prod"}},
       "quorbel-desktop@1.4.2+77", "77", "prod"},
      {{{"CFBundleShortVersionString", "1.4.2"}}, "quorbel-desktop@1.4.2+0", "0", "dev"},
      {{{"CFBundleVersion", "9"}, {"QuorbelEnvironment", 3}}, "quorbel-desktop@0+9", "9", "dev"},
  };
  for (const auto& c : cases) {
    json info = c.extraInfo;
    info["GlitchTipDSN"] = tracker.dsn();
    startWith(info);
    Telemetry::event("запуск", "test.release", c.release);
    ASSERT_TRUE(Telemetry::flush(10));
    Telemetry::stop();
  }
  const auto got = events();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].release);
    const auto& e = got[i].payload;
    EXPECT_EQ(e["release"], cases[i].release);
    EXPECT_EQ(e["dist"], cases[i].dist);
    EXPECT_EQ(e["environment"], cases[i].environment);
    EXPECT_EQ(e["tags"]["environment"], cases[i].environment);
    EXPECT_FALSE(e["tags"]["arch"].get<std::string>().empty());
    EXPECT_EQ(e["tags"]["macos"], Telemetry::osVersion());
  }
}

TEST_F(TelemetryTest, RepeatsAreHeldForAMinuteAndTheirCountArrivesWithTheNextReport) {
  Telemetry::start();
  Telemetry::warn("сбой", "test.gate", "d");
  clock.advance(10);
  Telemetry::warn("сбой", "test.gate", "d");
  clock.advance(10);
  Telemetry::warn("сбой", "test.gate", "d");
  clock.advance(40);  // exactly 60 s after the first
  Telemetry::warn("сбой", "test.gate", "d", {{"n", 4}});
  Telemetry::warn("сбой", "test.gate", "other");  // another dedup, another key

  const auto got = events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].payload["extra"].contains("подавлено_повторов"));
  EXPECT_EQ(got[1].payload["extra"]["подавлено_повторов"], 2);
  EXPECT_EQ(got[1].payload["extra"]["n"], 4);
  EXPECT_EQ(got[1].payload["level"], "warning");
  EXPECT_EQ(got[1].payload["tags"]["op"], "test.gate");
  EXPECT_FALSE(got[2].payload["extra"].contains("подавлено_повторов"));
}

TEST_F(TelemetryTest, AnErrorSharesTheGateOfItsOpWithoutDedup) {
  Telemetry::start();
  Telemetry::warn("первое", "test.shared");
  clock.advance(10);
  Telemetry::error(std::runtime_error("второе"), "test.shared");
  clock.advance(50);
  Telemetry::error(std::runtime_error("третье"), "test.shared");
  const auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].payload["extra"]["подавлено_повторов"], 1);
  EXPECT_EQ(got[1].payload["extra"]["error_text"], "третье");
}

TEST_F(TelemetryTest, AWallClockStepBackDoesNotSilenceAKey) {
  Telemetry::start();
  Telemetry::warn("до", "test.step");
  clock.setWallTime(clock.now() - std::chrono::hours(5));
  clock.advance(60);
  Telemetry::warn("после", "test.step");
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(TelemetryTest, LevelsFollowTheCall) {
  Telemetry::start();
  Telemetry::event("e", "test.level.info");
  Telemetry::warn("w", "test.level.warn");
  Telemetry::critical("c", "test.level.critical");
  Telemetry::error(std::logic_error("x"), "test.level.error");
  const auto got = events();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].payload["level"], "info");
  EXPECT_EQ(got[1].payload["level"], "warning");
  EXPECT_EQ(got[2].payload["level"], "error");
  EXPECT_EQ(got[3].payload["level"], "error");
  EXPECT_EQ(got[3].payload["exception"]["values"][0]["type"], "std::logic_error");
}

TEST_F(TelemetryTest, ErrorsCarryOnlyTheirScrubbedText) {
  Telemetry::start();
  const std::string body = R"(HTTP 401 from https://api.example/v1/auth/refresh?refresh_token=r1 body={"detail":"bad","access_token":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig"})";
  Telemetry::error(std::runtime_error(body + std::string(400, '!')), "test.error_text",
                   {{"error_text", "the caller's own"}, {"status", 401}});
  const auto got = events();
  ASSERT_EQ(got.size(), 1u);
  const auto& e = got[0].payload;
  const std::string text = e["extra"]["error_text"];
  EXPECT_EQ(text.rfind("HTTP 401 from https://api.example/v1/auth/refresh?[скрыто]", 0), 0u) << text;
  EXPECT_NE(text.find("\"access_token\":\"[скрыто]\""), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "…");
  EXPECT_EQ(e["exception"]["values"][0]["value"], text);
  EXPECT_EQ(e["extra"]["status"], 401);
  EXPECT_EQ(got[0].raw.find("r1"), std::string::npos);
  EXPECT_EQ(got[0].raw.find("eyJzdWIi"), std::string::npos);
}

TEST_F(TelemetryTest, NoSecretOfTheCorpusReachesTheTracker) {
  Telemetry::start();
  Telemetry::identify("acc-1", true);
  const std::string secrets[] = {
      "hunter2-Pa55",
      "anna.k@example.org",
      "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJlLXBhcnQ",
      "rt_9f8e7d6c5b4a39281706f5e4d3c2b1a0f9e8d7c6",
      "AKIAEXAMPLEKEY",
      "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg",
      "upl_0123456789abcdef0123456789abcdef0123",
  };
  Telemetry::warn("refresh failed: Bearer " + secrets[2], "test.leak.bearer");
  Telemetry::error(std::runtime_error(R"(HTTP 400 {"email":")" + secrets[1] + R"(","password":")" +
                                      secrets[0] + R"("})"),
                   "test.leak.body");
  Telemetry::error(std::runtime_error("PUT https://bucket.example/rec/part-3?X-Amz-Credential=" +
                                      secrets[4] + "&X-Amz-Signature=" + secrets[5] + " timed out"),
                   "test.leak.url");
  Telemetry::critical("upload token " + secrets[6], "test.leak.upload",
                      std::nullopt,
                      {{"headers", {{"Authorization", "Bearer " + secrets[3]}, {"Cookie", secrets[0]}}},
                       {"refresh_token", secrets[3]},
                       {"form", "username=" + secrets[1] + "&password=" + secrets[0]}});
  Telemetry::crumb("вход: " + secrets[1], "auth", Telemetry::Level::info,
                   {{"password", secrets[0]}, {"list", json::array({json{{"token", secrets[6]}}})}});
  Telemetry::warn("после шага", "test.leak.crumbs");
  EXPECT_THROW(Telemetry::measure("upload", "upload.recording", {{"url", "https://x.example/p?sig=" + secrets[5]}},
                                  [&]() -> int { throw std::runtime_error("refused " + secrets[1]); }),
               std::runtime_error);

  ASSERT_TRUE(Telemetry::flush(10));
  EXPECT_EQ(tracker.itemsOfType("event").size(), 5u);
  EXPECT_EQ(tracker.itemsOfType("transaction").size(), 1u);
  const std::string all = tracker.allBodies();
  for (const auto& secret : secrets) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_F(TelemetryTest, BreadcrumbsAreGatedForTenSecondsAndTravelWithTheNextEvent) {
  Telemetry::start();
  Telemetry::crumb("открыл меню", "user");
  clock.advance(5);
  Telemetry::crumb("открыл меню", "user");  // dropped, never counted
  Telemetry::crumb("закрыл меню", "user", Telemetry::Level::warning, {{"token", "t"}, {"n", 1}});
  clock.advance(5);
  Telemetry::crumb("открыл меню", "user");
  Telemetry::event("событие", "test.crumbs");
  const auto got = events();
  ASSERT_EQ(got.size(), 1u);
  const auto& crumbs = got[0].payload["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 3u);
  EXPECT_EQ(crumbs[0]["message"], "открыл меню");
  EXPECT_EQ(crumbs[1]["message"], "закрыл меню");
  EXPECT_EQ(crumbs[1]["level"], "warning");
  EXPECT_EQ(crumbs[1]["category"], "user");
  EXPECT_EQ(crumbs[1]["data"]["token"], "[скрыто]");
  EXPECT_EQ(crumbs[1]["data"]["n"], 1);
  EXPECT_FALSE(crumbs[2].contains("data"));
}

TEST_F(TelemetryTest, IdentifySetsTheUserAndTags) {
  Telemetry::start();
  const std::string device = Telemetry::deviceID();
  EXPECT_EQ(device.size(), 36u);
  EXPECT_EQ(device, Telemetry::deviceID());
  EXPECT_EQ(defaults.stringFor("telemetryDeviceID"), device);

  struct Case {
    std::optional<std::string> account;
    bool loggedIn;
    std::string user, tag;
  } cases[] = {
      {"acc-7", true, "acc-7", "yes"},
      {std::nullopt, true, device, "yes"},
      {"acc-7", false, device, "no"},
  };
  for (const auto& c : cases) {
    Telemetry::identify(c.account, c.loggedIn);
    Telemetry::event("кто", "test.identify", c.user + c.tag);
  }
  const auto got = events();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].payload["user"]["id"], cases[i].user);
    EXPECT_EQ(got[i].payload["tags"]["logged_in"], cases[i].tag);
    EXPECT_EQ(got[i].payload["tags"]["device_id"], device);
  }
}

TEST_F(TelemetryTest, MeasureWrapsTheBodyInATransaction) {
  // Off: the body runs and nothing is sent.
  EXPECT_EQ(Telemetry::measure("upload", "upload.recording", {{"bytes", 5}}, [] { return 7; }), 7);
  EXPECT_THROW(Telemetry::measure("upload", "upload.recording", json::object(),
                                  []() -> int { throw std::out_of_range("x"); }),
               std::out_of_range);

  Telemetry::start();
  EXPECT_EQ(Telemetry::measure("upload", "upload.recording", {{"bytes", 1024}}, [&] {
              Telemetry::event("внутри", "test.inside");
              return std::string("ok");
            }),
            "ok");
  try {
    Telemetry::measure("upload", "upload.recording", {{"bytes", 2048}}, [] {
      throw std::invalid_argument("server said no to Bearer abcdefghijklmnop");
    });
    FAIL() << "the body's error must reach the caller";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "server said no to Bearer abcdefghijklmnop");
  }
  ASSERT_TRUE(Telemetry::flush(10));
  const auto tx = tracker.itemsOfType("transaction");
  ASSERT_EQ(tx.size(), 2u);
  const auto& ok = tx[0].payload;
  EXPECT_EQ(ok["transaction"], "upload");
  EXPECT_EQ(ok["contexts"]["trace"]["op"], "upload.recording");
  EXPECT_EQ(ok["contexts"]["trace"]["status"], "ok");
  EXPECT_EQ(ok["contexts"]["trace"]["data"]["bytes"], 1024);
  const auto& failed = tx[1].payload["contexts"]["trace"];
  EXPECT_EQ(failed["status"], "internal_error");
  EXPECT_EQ(failed["data"]["error"], "server said no to [скрыто]");
  const auto inside = tracker.itemsOfType("event");
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].payload["contexts"]["trace"]["trace_id"], ok["contexts"]["trace"]["trace_id"]);
}

TEST_F(TelemetryTest, ThrottleSelfCheckLetsOneThroughPerMinute) {
  EXPECT_EQ(Telemetry::throttleSelfCheck(5), 1);
  EXPECT_EQ(Telemetry::throttleSelfCheck(5), 0);
  clock.advance(60);
  EXPECT_EQ(Telemetry::throttleSelfCheck(1), 1);
}

TEST_F(TelemetryTest, SwitchingOffClosesTheReporterAndDropsLaterReports) {
  Telemetry::start();
  Telemetry::event("до", "test.off");
  Telemetry::stop();
  Telemetry::event("после", "test.off2");
  Telemetry::crumb("после", "test");
  Telemetry::heartbeat();
  EXPECT_FALSE(Telemetry::enabled());
  EXPECT_EQ(tracker.itemsOfType("event").size(), 1u);
}

TEST_F(TelemetryTest, ReportsAreSafeFromManyThreads) {
  Telemetry::start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        Telemetry::warn("поток", "test.threads", std::to_string(t));
        Telemetry::crumb("шаг " + std::to_string(i % 3), "test");
        Telemetry::Stats::bump(Telemetry::Stats::Counter::polls);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(events().size(), 4u);
  EXPECT_EQ(Telemetry::Stats::snapshot()["тиков_детекта"], 800);
}

}  // namespace
}  // namespace quorbel::test
