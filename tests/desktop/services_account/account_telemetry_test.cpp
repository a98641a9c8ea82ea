// What the account and its server calls leave for the error tracker: the
// breadcrumbs and warnings they promise, and never a secret.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "desktop/services/cabinet.h"
#include "desktop/services/recordings_store_view.h"
#include "desktop/services/telemetry.h"
#include "platform/defaults/memory_defaults.h"
#include "platform/workspace/bundle_info.h"
#include "tests/desktop/services_account/account_fixture.h"
#include "tests/support/fake_error_tracker.h"

namespace quorbel::test {
namespace {

using Json = nlohmann::json;

class EmptyStore final : public RecordingsStoreView {
 public:
  std::vector<std::filesystem::path> list() override { return {}; }
  std::int64_t bytes(const std::vector<std::filesystem::path>&) override { return 0; }
  DiskSpace diskSpace() override { return {}; }
  CanRecord canRecord() override { return {}; }
  std::vector<std::filesystem::path> notCallFiles() override { return {}; }
};

class AccountTelemetry : public AccountFixture {
 protected:
  void SetUp() override {
    bundle = std::make_unique<platform::JsonBundleInfo>(Json{{"GlitchTipDSN", tracker.dsn()}});
    Telemetry::Environment env;
    env.clock = &telemetryClock;
    env.defaults = &defaults;
    env.bundle = bundle.get();
    env.store = &recordings;
    env.crashFolder = temp / "crashes";
    env.permissions = [] { return std::map<std::string, std::string>{}; };
    env.microphoneAuthorization = [] { return std::string("authorized"); };
    Telemetry::install(env);
    Telemetry::start();
    ASSERT_TRUE(Telemetry::enabled());
  }
  void TearDown() override { Telemetry::stop(); }

  // The events that reached the tracker, after one more that carries the
  // breadcrumbs left since the last event.
  std::vector<Json> events() {
    Telemetry::event("контрольная точка", "test.checkpoint");
    EXPECT_TRUE(Telemetry::flush(10));
    std::vector<Json> out;
    for (const auto& item : tracker.itemsOfType("event")) out.push_back(item.payload);
    return out;
  }
  static std::vector<Json> crumbsIn(const Json& event, const std::string& category) {
    std::vector<Json> out;
    if (!event.contains("breadcrumbs")) return out;
    for (const auto& crumb : event["breadcrumbs"]["values"]) {
      if (crumb.value("category", "") == category) out.push_back(crumb);
    }
    return out;
  }
  static std::string messageOf(const Json& event) {
    return event.contains("message") ? event["message"]["formatted"].get<std::string>() : "";
  }
  const Json* eventWithOp(const std::vector<Json>& all, const std::string& op) {
    for (const auto& event : all) {
      if (event.contains("tags") && event["tags"].value("op", "") == op) return &event;
      if (event.contains("extra") && event["extra"].value("op", "") == op) return &event;
    }
    return nullptr;
  }

  platform::ManualClock telemetryClock;
  platform::MemoryDefaults defaults;
  EmptyStore recordings;
  FakeErrorTracker tracker;
  std::unique_ptr<platform::JsonBundleInfo> bundle;
};

TEST_F(AccountTelemetry, EveryReplyLeavesAnHttpBreadcrumbWithoutItsBody) {
  server.on("POST", "/auth/login", ScriptedResponse{401, R"({"error":"bad_credentials"})"});
  EXPECT_THROW(client().login("a@b.c", "pw-9f8e7d6c5b4a"), ApiError);
  server.on("GET", "/auth/me", json({{"email", "a@b.c"}}));
  client().me("acc");

  const auto all = events();
  ASSERT_FALSE(all.empty());
  const auto crumbs = crumbsIn(all.back(), "http");
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0]["message"], "401 /auth/login");
  EXPECT_EQ(crumbs[0]["level"], "error");
  EXPECT_EQ(crumbs[0]["data"]["код"], 401);
  EXPECT_EQ(crumbs[0]["data"]["путь"], "/auth/login");
  EXPECT_EQ(crumbs[0]["data"]["байт_ответа"], 27);
  EXPECT_EQ(crumbs[1]["message"], "200 /auth/me");
  EXPECT_EQ(crumbs[1]["level"], "info");
  EXPECT_EQ(tracker.allBodies().find("pw-9f8e7d6c5b4a"), std::string::npos);
}

TEST_F(AccountTelemetry, UploadStepsLeaveTheirBreadcrumbs) {
  writeFile(temp / "part", "12345");
  server.on("PUT", "/part", ScriptedResponse{403, "", "text/plain", {{"Connection", "close"}}});
  client().putPart(server.baseUrl() + "/part", temp / "part", 5);
  client().putPart(server.baseUrl() + "/part", temp / "part", 6);
  ApiClient::crumbDirect("grant", upload::IngestResponse{409, "", std::nullopt});
  ApiClient::crumbDirect("complete", upload::IngestResponse{200, "", std::nullopt});

  const auto crumbs = crumbsIn(events().back(), "upload");
  ASSERT_EQ(crumbs.size(), 4u);
  EXPECT_EQ(crumbs[0]["message"], "часть 403");
  EXPECT_EQ(crumbs[0]["data"]["код"], 403);
  EXPECT_EQ(crumbs[0]["data"]["байт"], 5);
  EXPECT_EQ(crumbs[1]["message"], "часть 0");
  EXPECT_EQ(crumbs[2]["message"], "grant 409");
  EXPECT_EQ(crumbs[2]["level"], "error");
  EXPECT_EQ(crumbs[2]["data"]["шаг"], "grant");
  EXPECT_EQ(crumbs[3]["message"], "complete 200");
  EXPECT_EQ(crumbs[3]["level"], "info");
}

TEST_F(AccountTelemetry, AForcedSignOutIsReportedWithItsStatus) {
  signedInWith("rt-1");
  server.on("POST", "/auth/refresh", ScriptedResponse{401, R"({"error":"revoked"})"});
  token();
  const auto all = events();
  bool found = false;
  for (const auto& event : all) {
    if (event.contains("extra") && event["extra"].value("http", -1) == 401) found = true;
  }
  EXPECT_TRUE(found) << Json(all).dump();
}

TEST_F(AccountTelemetry, AFailedKeychainWriteNamesTheKeyNeverTheValue) {
  store->failSets("refresh");
  EXPECT_FALSE(keychain.set("rt-value-5e4d3c2b1a", "refresh"));
  const auto all = events();
  bool found = false;
  for (const auto& event : all) {
    if (messageOf(event) != "не удалось сохранить в связку ключей") continue;
    found = true;
    EXPECT_EQ(event["extra"]["ключ"], "refresh");
    EXPECT_EQ(event["extra"]["код"], 3);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(tracker.allBodies().find("rt-value-5e4d3c2b1a"), std::string::npos);
}

TEST_F(AccountTelemetry, NoSecretOfAWholeSessionReachesTheTrackerOrAFile) {
  const std::string password = "pw-0a1b2c3d4e5f";
  const std::string access1 = tokenWithPayload(R"({"sub":"u-1","n":"acc-first"})");
  const std::string access2 = "acc-second-7a6b5c4d";
  const std::string refresh1 = "rt-first-1f2e3d4c";
  const std::string refresh2 = "rt-rotated-9a8b7c6d";
  server.on("POST", "/auth/login",
            json({{"access_token", access1}, {"refresh_token", refresh1}, {"expires_in", 60}}));
  ASSERT_TRUE(await<void>([&](auto d) { account->login("a@b.c", password, std::move(d)); }).ok());
  clock.advance(60);
  server.on("POST", "/auth/refresh",
            json({{"access_token", access2}, {"refresh_token", refresh2}, {"expires_in", 60}}));
  ASSERT_EQ(token().get(), access2);

  // A provider sign-in whose exchange is refused, and an upload refused.
  server.on("POST", "/auth/oauth/exchange", ScriptedResponse{400, R"({"error":"bad_code"})"});
  std::optional<Outcome<void>> social;
  account->loginWithProvider("google", [&](Outcome<void> o) { social = std::move(o); });
  web.deliverCallback("quorbel://auth?code=code-3c4d5e6f");
  ASSERT_TRUE(loop.runUntil([&] { return social.has_value(); }));
  server.on("POST", "/uploads/file", ScriptedResponse{401, ""});
  writeFile(temp / "r.m4a", "audio");
  EXPECT_THROW(client().uploadFile(temp / "r.m4a", "upload-token-8d7c6b5a"), ApiError);

  clock.advance(60);
  server.on("POST", "/auth/refresh", ScriptedResponse{401, R"({"error":"revoked"})"});
  token();

  events();
  const std::string verifier =
      Json::parse(server.requestsTo("POST", "/auth/oauth/exchange").front().body)["code_verifier"];
  const std::vector<std::string> secrets = {password, access1, access2, refresh1, refresh2,
                                            "code-3c4d5e6f", verifier, "upload-token-8d7c6b5a"};
  const std::string all = tracker.allBodies();
  EXPECT_FALSE(all.empty());
  for (const auto& secret : secrets) EXPECT_EQ(all.find(secret), std::string::npos) << secret;

  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << " holds " << secret;
    }
  }
}

TEST_F(AccountTelemetry, CabinetWarningsAreGatedPerStatus) {
  signedInWith("rt");
  server.on("POST", "/auth/refresh", json({{"access_token", "acc"}, {"expires_in", 3600}}));
  Cabinet cabinet(*account, loop, worker, client(), nullptr);
  const auto resolve = [&] {
    std::optional<std::string> url;
    cabinet.resolve(CabinetTarget::dashboard, [&](std::string u) { url = std::move(u); });
    EXPECT_TRUE(loop.runUntil([&] { return url.has_value(); }));
  };
  server.on("POST", "/auth/web-handoff", ScriptedResponse{401, ""});
  resolve();
  resolve();
  std::string busy;
  while (busy.size() < 300) busy += "busy ";
  server.on("POST", "/auth/web-handoff", ScriptedResponse{500, busy});
  resolve();
  std::vector<Json> warnings;
  for (const auto& event : events()) {
    if (messageOf(event) == "пропуск в кабинет не выдан, открыли форму входа") {
      warnings.push_back(event);
    }
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["extra"]["http"], 401);
  EXPECT_EQ(warnings[0]["extra"]["цель"], "dashboard");
  EXPECT_EQ(warnings[1]["extra"]["http"], 500);
  const std::string reason = warnings[1]["extra"]["причина"];
  EXPECT_EQ(reason, ("HTTP 500: " + busy).substr(0, 120));
}

TEST_F(AccountTelemetry, TheCabinetReasonIsCutAtUserPerceivedCharacters) {
  signedInWith("rt");
  server.on("POST", "/auth/refresh", json({{"access_token", "acc"}, {"expires_in", 3600}}));
  Cabinet cabinet(*account, loop, worker, client(), nullptr);
  // Each flag is two code points and one character.
  std::string flags;
  for (int i = 0; i < 300; ++i) flags += "\U0001F1F7\U0001F1FA";
  server.on("POST", "/auth/web-handoff", ScriptedResponse{503, flags, "text/plain"});
  std::optional<std::string> url;
  cabinet.resolve(CabinetTarget::dashboard, [&](std::string u) { url = std::move(u); });
  ASSERT_TRUE(loop.runUntil([&] { return url.has_value(); }));
  std::string expected = "HTTP 503: ";
  for (int i = 0; i < 110; ++i) expected += "\U0001F1F7\U0001F1FA";
  const auto all = events();
  const Json* warning = eventWithOp(all, "cabinet.handoff_failed");
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ((*warning)["extra"]["причина"], expected);
}

}  // namespace
}  // namespace quorbel::test
