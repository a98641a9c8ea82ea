#include "desktop/detection/choice_sync.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/detection/app_choice_store.h"
#include "desktop/detection/choice_stamp.h"
#include "desktop/services/api_error.h"
#include "platform/runloop/manual_loop.h"
#include "platform/runloop/thread_queue.h"
#include "tests/desktop/detection/choice_fixture.h"
#include "tests/desktop/detection/sync_account.h"
#include "tests/support/loopback_server.h"

namespace quorbel::test {
namespace {

using nlohmann::json;
using Kind = ChoiceRecord::Kind;

class ChoiceSyncTest : public ChoiceTest {
 protected:
  void SetUp() override {
    ChoiceTest::SetUp();
    answer(json::array());
  }

  void make() {
    sync = std::make_unique<ChoiceSync>(ChoiceSync::Services{
        loop, worker, clock, account, choiceStore, defaults,
        ApiClient(ServerConfig{server.baseUrl(), server.baseUrl(), server.baseUrl(), server.baseUrl()},
                  ServerConfig::session(), ServerConfig::plainSession(), "linux/0.1.0+1", dir.path())});
  }
  void startSignedIn() {
    account.signIn("acct-1");
    make();
    sync->start();
    settle();
  }

  // The server's list, as its reply to every sync.
  void answer(const json& entries, std::vector<std::pair<std::string, std::string>> headers = {}) {
    server.on("PUT", "/me/capture-choices",
              ScriptedResponse{200, json{{"choices", entries}}.dump(), "application/json", std::move(headers)});
  }
  std::vector<RecordedRequest> puts() const { return server.requestsTo("PUT", "/me/capture-choices"); }
  json sentChoices(std::size_t i) const { return json::parse(puts().at(i).body)["choices"]; }

  // Runs what is due, and waits for a run the worker is serving to end.
  void settle() {
    loop.runPending();
    ASSERT_TRUE(loop.runUntil([&] { return !sync->running(); }));
    loop.runPending();
  }

  std::vector<TrackerItem> warnings() {
    std::vector<TrackerItem> out;
    for (auto& e : events()) {
      if (e.payload["tags"]["op"] == "settings.choices_sync_failed") out.push_back(e);
    }
    return out;
  }

  platform::ManualLoop loop{clock};
  platform::ThreadQueue worker{"choice-sync-test"};
  LoopbackServer server;
  SyncAccount account{loop};
  AppChoiceStore choiceStore{defaults, clock};
  std::unique_ptr<ChoiceSync> sync;
};

TEST_F(ChoiceSyncTest, SignedInAtStartRunsAtOnceAndSignedOutNothingRuns) {
  make();
  sync->start();
  loop.advance(1800);  // two timer firings
  choiceStore.set(AppChoice::record, "a");
  loop.advance(5);
  EXPECT_TRUE(puts().empty()) << "signed out";

  account.signIn("acct-1");
  settle();
  EXPECT_EQ(puts().size(), 1u) << "a sign-in runs";
  account.loggedIn.set(true);  // the same state again
  settle();
  EXPECT_EQ(puts().size(), 1u);

  sync.reset();
  make();
  sync->start();
  settle();
  EXPECT_EQ(puts().size(), 2u) << "already signed in at start";
  loop.advance(899);
  EXPECT_EQ(puts().size(), 2u);
  loop.advance(1);
  settle();
  EXPECT_EQ(puts().size(), 3u) << "every 900 s";
}

TEST_F(ChoiceSyncTest, ABurstOfChoicesGivesOneRunTwoSecondsAfterTheLast) {
  startSignedIn();
  ASSERT_EQ(puts().size(), 1u);
  choiceStore.set(AppChoice::record, "a");
  loop.advance(0.5);
  choiceStore.setSite(AppChoice::never, "meet.example");
  loop.advance(0.5);
  choiceStore.set(AppChoice::never, "b");
  loop.advance(1.9);
  EXPECT_EQ(puts().size(), 1u);
  loop.advance(0.1);
  settle();
  ASSERT_EQ(puts().size(), 2u);
  const auto sent = sentChoices(1);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], (json{{"kind", "site"},
                           {"key", "meet.example"},
                           {"choice", "never"},
                           {"updated_at", ChoiceStamp::write(choiceStore.siteTimes().at("meet.example"))}}));
  EXPECT_EQ(puts()[1].header("Authorization"), "Bearer " + account.tokenFor("acct-1"));
}

TEST_F(ChoiceSyncTest, AChoiceMadeDuringARequestSurvivesItsAnswerAndGetsOneFollowUp) {
  choiceStore.set(AppChoice::record, "a");
  account.signIn("acct-1");
  make();
  // The server first answers with an old choice for "a", then with what it got.
  int calls = 0;
  server.on("PUT", "/me/capture-choices", [&calls](const RecordedRequest& request) {
    if (++calls > 1) return ScriptedResponse{200, request.body};
    return ScriptedResponse{200, json{{"choices", json::array({{{"kind", "app"}, {"key", "a"}, {"choice", "never"},
                                                                {"updated_at", "2020-01-01T00:00:00Z"}}})}}
                                     .dump()};
  });
  server.hold("PUT", "/me/capture-choices");
  sync->start();
  loop.runPending();
  ASSERT_TRUE(server.waitForHeld(1));

  loop.advance(1);
  choiceStore.set(AppChoice::record, "a");  // the user decides again, later
  choiceStore.set(AppChoice::never, "b");
  loop.advance(2);  // the debounced trigger finds a run in progress
  loop.advance(10);
  EXPECT_EQ(puts().size(), 1u);
  server.releaseHeld();
  ASSERT_TRUE(loop.runUntil([&] { return puts().size() == 2; }));
  settle();
  EXPECT_EQ(choiceStore.choices.get().at("a"), AppChoice::record) << "kept: changed after the snapshot";
  EXPECT_EQ(puts().size(), 2u) << "exactly one follow-up";
  const auto sent = sentChoices(1);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["choice"], "record");
}

TEST_F(ChoiceSyncTest, RefusalsAreReportedFirstOtherFailuresAtTheThirdInARow) {
  struct Case {
    int status;
    std::vector<int> reportedAt;  // the runs (1-based) that report
  };
  // 0: the connection drops; 1: a 200 whose body is no list of choices;
  // -1: no access token.
  const std::vector<Case> cases{{403, {1}}, {500, {3}}, {401, {3}}, {0, {3}}, {1, {3}}, {-1, {3}}};
  startSignedIn();
  for (const auto& c : cases) {
    ASSERT_EQ(sync->failures(), 0);
    account.failTokens = c.status == -1;
    if (c.status == 0) {
      server.on("PUT", "/me/capture-choices", ScriptedResponse{200, "", "application/json", {}, {}, true});
    } else if (c.status == 1) {
      server.on("PUT", "/me/capture-choices", ScriptedResponse{200, "<html>maintenance</html>"});
    } else {
      server.on("PUT", "/me/capture-choices", ScriptedResponse{c.status, "{\"error\":\"no\"}"});
    }
    std::vector<int> reported;
    for (int run = 1; run <= 5; ++run) {
      const auto before = warnings().size();
      loop.advance(900);
      settle();
      if (warnings().size() > before) reported.push_back(run);
    }
    EXPECT_EQ(reported, c.reportedAt) << c.status;
    EXPECT_EQ(sync->failures(), 5) << c.status;
    const auto last = warnings().back().payload["extra"];
    EXPECT_EQ(last["подряд"], c.reportedAt.front()) << c.status;
    EXPECT_FALSE(last["ошибка"].get<std::string>().empty());
    // A success resets both counters: the next refusal is reported again.
    account.failTokens = false;
    answer(json::array());
    loop.advance(900);
    settle();
  }
  server.on("PUT", "/me/capture-choices", ScriptedResponse{403, "{}"});
  const auto before = warnings().size();
  loop.advance(900);
  settle();
  EXPECT_EQ(warnings().size(), before + 1);
}

TEST_F(ChoiceSyncTest, ATokenWithoutAnAccountWarnsOnceAndSendsNothing) {
  account.signIn("acct-1");
  account.token = "not-a-token";
  make();
  sync->start();
  settle();
  EXPECT_TRUE(puts().empty());
  EXPECT_EQ(sync->failures(), 0);
  const auto got = warnings();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload["message"]["formatted"], "номер аккаунта не извлёкся из токена, решения не сверяются");
}

TEST_F(ChoiceSyncTest, AnotherAccountEmptiesTheStoreSendsNothingOfTheOldAndTakesItsList) {
  choiceStore.set(AppChoice::never, "old-app");
  startSignedIn();
  ASSERT_EQ(sentChoices(0).size(), 1u);

  answer(json::array({{{"kind", "app"}, {"key", "x"}, {"choice", "record"}, {"updated_at", "2024-05-01T09:30:00.125Z"}},
                      {{"kind", "site"}, {"key", "s"}, {"choice", "never"}, {"updated_at", "2024-05-01T09:30:00Z"}},
                      {{"kind", "tab"}, {"key", "y"}, {"choice", "record"}, {"updated_at", "2024-05-01T09:30:00Z"}}}));
  loop.advance(11);  // past the breadcrumb gate
  account.signOut();
  account.signIn("acct-2");
  settle();
  ASSERT_EQ(puts().size(), 2u);
  EXPECT_EQ(sentChoices(1), json::array()) << "the old account's choices stay out";
  EXPECT_EQ(choiceStore.choices.get(), (AppChoiceStore::Choices{{"x", AppChoice::record}}));
  EXPECT_EQ(choiceStore.siteChoices.get(), (AppChoiceStore::Choices{{"s", AppChoice::never}}));
  EXPECT_EQ(choiceStore.appTimes().at("x"), 1714555800.125);

  Telemetry::event("после сверки", "test.sync");
  const auto all = events();
  json crumb;
  for (const auto& c : all.back().payload["breadcrumbs"]["values"]) {
    if (c["message"] == "решения сверены с аккаунтом") crumb = c["data"];
  }
  EXPECT_EQ(crumb, (json{{"строк", 3}, {"принято", 2}, {"отброшено", 1}}));
}

TEST_F(ChoiceSyncTest, ARunBelongsToTheAccountOfItsOwnTokenAndIsDroppedUnderAnother) {
  // Switched while the token was fetched, or while the request was out.
  for (const bool duringRequest : {false, true}) {
    SCOPED_TRACE(duringRequest ? "during the request" : "during the token fetch");
    account.signIn("acct-1");
    make();
    sync->start();
    settle();
    choiceStore.set(AppChoice::never, "mine");
    settle();
    server.clearLog();
    answer(json::array({{{"kind", "app"}, {"key", "theirs"}, {"choice", "record"},
                         {"updated_at", "2024-05-01T09:30:00Z"}}}));
    const auto before = choiceStore.syncRecords();

    if (duringRequest) {
      server.hold("PUT", "/me/capture-choices");
      sync->kick();
      loop.runPending();
      ASSERT_TRUE(server.waitForHeld(1));
      account.id = "acct-2";  // the session's account changed under the run
      server.releaseHeld();
    } else {
      account.holdTokens = true;
      sync->kick();
      loop.runPending();
      account.id = "acct-2";
      account.releaseTokens(account.tokenFor("acct-1"));
    }
    settle();
    EXPECT_EQ(choiceStore.syncRecords(), before) << "nothing of the old list merged";
    EXPECT_EQ(defaults.stringFor(AppChoiceStore::kOwner), "acct-1");
    EXPECT_EQ(sync->failures(), 0);
    EXPECT_EQ(puts().size(), duringRequest ? 1u : 0u);
    EXPECT_TRUE(warnings().empty());
    sync.reset();
  }
}

TEST_F(ChoiceSyncTest, TheServerDateSetsTheClockOffsetAndTimesTheNextChoice) {
  startSignedIn();
  EXPECT_FALSE(defaults.contains(AppChoiceStore::kClockOffset)) << "no Date header: unchanged";
  // The manual clock stands at 1 800 000 000 s: Fri, 15 Jan 2027 08:00:00 GMT.
  answer(json::array(), {{"Date", "Fri, 15 Jan 2027 08:00:30 GMT"}});
  loop.advance(900);  // the clock moves on with the timer
  settle();
  const double offset = defaults.doubleFor(AppChoiceStore::kClockOffset).value_or(0);
  EXPECT_NEAR(offset, 30.0 - 900.0, 1e-6);
  choiceStore.set(AppChoice::record, "a");
  EXPECT_NEAR(choiceStore.appTimes().at("a"), 1'800'000'000.0 + 30.0, 1e-3);

  // A Date header that is no date changes nothing either.
  answer(json::array(), {{"Date", "tomorrow, probably"}});
  loop.advance(900);
  settle();
  EXPECT_EQ(defaults.doubleFor(AppChoiceStore::kClockOffset), offset);
  EXPECT_EQ(sync->failures(), 0);

  // A year the clock cannot hold is no date; one it can, however far from
  // ours, is taken as it is.
  answer(json::array(), {{"Date", "Mon, 01 Jan 4048 00:00:00 GMT"}});
  loop.advance(900);
  settle();
  EXPECT_EQ(defaults.doubleFor(AppChoiceStore::kClockOffset), offset);
  answer(json::array(), {{"Date", "Sat, 01 Jan 1680 00:00:00 GMT"}});
  loop.advance(900);
  settle();
  EXPECT_NEAR(defaults.doubleFor(AppChoiceStore::kClockOffset).value_or(0),
              -9'151'488'000.0 - 1'800'000'000.0 - 3'600.0, 1e-3);
  EXPECT_EQ(sync->failures(), 0);
}

TEST(ChoiceWireTest, FromWireRefusesWhatItCannotReadAndStampsRoundTrip) {
  struct Case {
    ChoiceWire wire;
    std::optional<double> time;  // nothing: refused
  };
  const std::vector<Case> cases{
      {{"app", "a", "record", "2024-05-01T09:30:00.125Z"}, 1714555800.125},
      {{"site", "s", "never", "2024-05-01T09:30:00Z"}, 1714555800.0},
      {{"app", "a", "unasked", "2024-05-01T11:30:00.5+02:00"}, 1714555800.5},
      {{"app", "a", "record", "2024-05-01T09:30:00.123456Z"}, 1714555800.123456},
      {{"App", "a", "record", "2024-05-01T09:30:00Z"}, std::nullopt},
      {{"app", "a", "Record", "2024-05-01T09:30:00Z"}, std::nullopt},
      {{"app", "", "record", "2024-05-01T09:30:00Z"}, std::nullopt},
      {{"app", "a", "record", "2024-05-01 09:30:00"}, std::nullopt},
      {{"app", "a", "record", "2024-02-30T09:30:00Z"}, std::nullopt},
      {{"app", "a", "record", "2024-05-01T09:30:00."}, std::nullopt},
      {{"app", "a", "record", "yesterday"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ChoiceSync::fromWire(c.wire);
    ASSERT_EQ(got.has_value(), c.time.has_value()) << c.wire.updatedAt;
    if (got) {
      EXPECT_DOUBLE_EQ(got->time, *c.time) << c.wire.updatedAt;
    }
  }
  // Every millisecond time the store makes comes back as the same double.
  for (const double t : {0.0, 12.623, 1714555800.125, 1800000000.001, 1799999999.999, 951782400.5}) {
    const ChoiceRecord record{Kind::site, "k", AppChoice::never, t};
    const auto wire = ChoiceSync::toWire(record);
    const auto back = ChoiceSync::fromWire(wire);
    ASSERT_TRUE(back) << wire.updatedAt;
    EXPECT_EQ(*back, record) << wire.updatedAt;
  }
  EXPECT_EQ(ChoiceStamp::write(1714555800.125), "2024-05-01T09:30:00.125Z");
  EXPECT_EQ(ChoiceStamp::write(0), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace quorbel::test
