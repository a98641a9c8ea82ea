#include "desktop/detection/app_choice_store.h"

#include <gtest/gtest.h>

#include "platform/defaults/json_file_defaults.h"
#include "tests/desktop/detection/choice_fixture.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test::app_choice_store_test {
namespace {

using nlohmann::json;
using Kind = ChoiceRecord::Kind;
using Choices = AppChoiceStore::Choices;
constexpr auto unasked = AppChoice::unasked;
constexpr auto record = AppChoice::record;
constexpr auto never = AppChoice::never;

class AppChoiceStoreTest : public ChoiceTest {
 protected:
  AppChoiceStore make() { return AppChoiceStore(defaults, clock); }
};

TEST_F(AppChoiceStoreTest, LoadingKeepsReadableEntriesAndWarnsOnceAboutAnUnreadableDictionary) {
  struct Case {
    const char* name;
    json apps;  // null: absent
    json sites;
    Choices wantApps;
    Choices wantSites;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {"nothing stored", nullptr, nullptr, {}, {}, {}},
      {"unknown raw values dropped", {{"a", "record"}, {"b", "maybe"}, {"c", "Never"}},
       {{"s", "never"}}, {{"a", record}}, {{"s", never}}, {}},
      {"apps as text", "record", nullptr, {}, {}, {"settings.choices_unreadable"}},
      {"apps with a number inside", {{"a", "record"}, {"b", 1}}, nullptr, {}, {},
       {"settings.choices_unreadable"}},
      {"sites as a list", nullptr, json::array({"x"}), {}, {}, {"settings.site_choices_unreadable"}},
  };
  for (const auto& c : cases) {
    defaults.remove(AppChoiceStore::kAppChoices);
    defaults.remove(AppChoiceStore::kSiteChoices);
    if (!c.apps.is_null()) {
      c.apps.is_string() ? defaults.setString(AppChoiceStore::kAppChoices, c.apps.get<std::string>())
                         : defaults.setValue(AppChoiceStore::kAppChoices, c.apps);
    }
    if (!c.sites.is_null()) defaults.setValue(AppChoiceStore::kSiteChoices, c.sites);
    const auto before = events().size();
    startWith({{"GlitchTipDSN", tracker.dsn()}});  // a fresh rate gate: one launch per case
    auto choiceStore = make();
    EXPECT_EQ(choiceStore.choices.get(), c.wantApps) << c.name;
    EXPECT_EQ(choiceStore.siteChoices.get(), c.wantSites) << c.name;
    const auto all = reportedOps();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.warnings)
        << c.name;
    // The stored value is left alone until the next choice replaces it.
    EXPECT_EQ(defaults.value(AppChoiceStore::kAppChoices).value_or(nullptr), c.apps) << c.name;
  }
  EXPECT_FALSE(defaults.contains(AppChoiceStore::kSiteAskSalt)) << "no salt until a site key is needed";

  defaults.setString(AppChoiceStore::kAppChoices, "garbage");
  auto choiceStore = make();
  choiceStore.set(record, "com.example.call");
  EXPECT_EQ(defaults.value(AppChoiceStore::kAppChoices), json({{"com.example.call", "record"}}));
}

TEST_F(AppChoiceStoreTest, CountersAndTimesOfTheWrongShapeStartEmptyWithoutAWord) {
  defaults.setValue(AppChoiceStore::kAppAsked, json{{"a", "two"}});
  defaults.setValue(AppChoiceStore::kSiteAsks, json::array({1}));
  defaults.setValue(AppChoiceStore::kAppTimes, json{{"a", "soon"}});
  defaults.setValue(AppChoiceStore::kAppChoices, json{{"a", "record"}});
  auto choiceStore = make();
  EXPECT_TRUE(choiceStore.asked.get().empty());
  EXPECT_TRUE(choiceStore.appTimes().empty());
  EXPECT_EQ(choiceStore.syncRecords(), (std::vector<ChoiceRecord>{{Kind::app, "a", record, 0}}));
  EXPECT_TRUE(reportedOps().empty());
}

TEST_F(AppChoiceStoreTest, ChoicesAreTimedOnTheCorrectedClockInWholeMilliseconds) {
  clock.setWallTime(at(10.1234));
  defaults.setDouble(AppChoiceStore::kClockOffset, 2.5);
  auto choiceStore = make();
  EXPECT_DOUBLE_EQ(choiceStore.nowMillis(), 12.623);
  int fired = 0;
  choiceStore.localChanged.subscribe([&] { ++fired; });
  choiceStore.set(never, "com.example.app");
  choiceStore.setSite(record, "meet.example");
  EXPECT_EQ(choiceStore.appTimes().at("com.example.app"), 12.623);
  EXPECT_EQ(defaults.value(AppChoiceStore::kSiteTimes), json({{"meet.example", 12.623}}));
  EXPECT_EQ(fired, 2);
  // A fresh store reads back exactly what was written.
  auto again = make();
  EXPECT_EQ(again.syncRecords(), choiceStore.syncRecords());
}

TEST_F(AppChoiceStoreTest, AChoiceAndItsTimeReachTheFileTogether) {
  const auto path = dir / "choices-defaults.json";
  platform::JsonFileDefaults file(path);
  // A file written before keeps the two keys as they were, and loads.
  file.setValue(AppChoiceStore::kAppChoices, {{"old.app", "never"}});
  file.setValue(AppChoiceStore::kAppTimes, {{"old.app", 5.0}});
  file.setValue(AppChoiceStore::kSiteChoices, {{"old.example", "never"}});
  file.setValue(AppChoiceStore::kSiteTimes, {{"old.example", 6.0}});
  clock.setWallTime(at(100));
  AppChoiceStore choiceStore(file, clock);
  EXPECT_EQ(choiceStore.choices.get(), (Choices{{"old.app", never}}));
  EXPECT_EQ(choiceStore.appTimes().at("old.app"), 5.0);
  EXPECT_EQ(choiceStore.siteTimes().at("old.example"), 6.0);

  // What a crash would leave: the file as it is at each change, read back
  // before anything else is written.
  using Pair = std::pair<json, json>;  // the choice and its time on disk; null: absent
  std::vector<Pair> apps, sites;
  const auto onDisk = [&](const json& all, const char* choices, const char* times, const char* key) {
    const auto find = [&](const char* dict) {
      return all.contains(dict) && all[dict].contains(key) ? all[dict][key] : json();
    };
    return Pair{find(choices), find(times)};
  };
  auto watch = file.observe("", [&](const std::string&) {
    const auto all = json::parse(readFile(path));
    apps.push_back(onDisk(all, AppChoiceStore::kAppChoices, AppChoiceStore::kAppTimes, "old.app"));
    sites.push_back(
        onDisk(all, AppChoiceStore::kSiteChoices, AppChoiceStore::kSiteTimes, "old.example"));
  });
  choiceStore.set(record, "old.app");
  choiceStore.setSite(record, "old.example");
  choiceStore.applyServer({{Kind::app, "old.app", never, 200.0}}, choiceStore.syncRecords());
  ASSERT_FALSE(apps.empty());
  for (const auto& seen : apps) {
    EXPECT_TRUE(seen == Pair("never", 5.0) || seen == Pair("record", 100.0) || seen == Pair("never", 200.0))
        << seen.first << " at " << seen.second;
  }
  for (const auto& seen : sites) {
    EXPECT_TRUE(seen == Pair("never", 6.0) || seen == Pair("record", 100.0))
        << seen.first << " at " << seen.second;
  }
  EXPECT_EQ(apps.back(), Pair("never", 200.0));
  EXPECT_EQ(sites.back(), Pair("record", 100.0));
}

TEST_F(AppChoiceStoreTest, EmptyKeysAreIgnoredAndUnaskedResetsTheQuestionCounts) {
  auto choiceStore = make();
  int fired = 0;
  choiceStore.localChanged.subscribe([&] { ++fired; });
  choiceStore.set(record, "");
  choiceStore.setSite(never, "");
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(defaults.contains(AppChoiceStore::kAppChoices));
  EXPECT_FALSE(defaults.contains(AppChoiceStore::kSiteChoices));

  choiceStore.noteAsked("com.example.app");
  choiceStore.noteAsked("com.example.app");
  EXPECT_EQ(choiceStore.asked.get().at("com.example.app"), 2);
  choiceStore.set(unasked, "com.example.app");
  EXPECT_EQ(choiceStore.choices.get().at("com.example.app"), unasked) << "kept, not removed";
  EXPECT_FALSE(choiceStore.asked.get().contains("com.example.app"));
  EXPECT_EQ(defaults.value(AppChoiceStore::kAppAsked), json::object());
  EXPECT_EQ(fired, 1);

  choiceStore.noteSiteShown("meet.example", at(100));
  choiceStore.noteSiteShown("other.example", at(200));
  EXPECT_EQ(choiceStore.siteShows("meet.example"), 1);
  EXPECT_EQ(choiceStore.siteLastAskAt(), 200.0);
  choiceStore.setSite(unasked, "meet.example");
  EXPECT_EQ(choiceStore.siteShows("meet.example"), 0);
  EXPECT_EQ(choiceStore.siteShows("other.example"), 1);
  EXPECT_FALSE(choiceStore.siteLastAskAt()) << "lifted for every site";
  EXPECT_EQ(choiceStore.siteChoices.get().at("meet.example"), unasked);
}

TEST_F(AppChoiceStoreTest, SiteCountersAreKeyedBySaltedFingerprints) {
  auto choiceStore = make();
  const auto a = choiceStore.siteKey("meet.example");
  const auto salt = defaults.stringFor(AppChoiceStore::kSiteAskSalt);
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 36u);
  EXPECT_EQ(choiceStore.siteKey("meet.example"), a);
  EXPECT_NE(choiceStore.siteKey("other.example"), a);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, "meet.example");
  choiceStore.noteSiteShown("meet.example", at(1));
  EXPECT_EQ(defaults.value(AppChoiceStore::kSiteAsks), json({{a, 1}}));
  EXPECT_EQ(make().siteShows("meet.example"), 1) << "the salt stays";
}

TEST_F(AppChoiceStoreTest, ClaimKeepsTheSameAccountAdoptsForTheFirstAndClearsForAnother) {
  auto choiceStore = make();
  int fired = 0;
  choiceStore.localChanged.subscribe([&] { ++fired; });
  choiceStore.set(record, "a");
  choiceStore.setSite(never, "s");
  choiceStore.noteAsked("b");
  choiceStore.noteSiteShown("s", at(5));
  fired = 0;
  const auto before = choiceStore.syncRecords();

  choiceStore.claim("acct-1");  // no owner yet: adopted
  EXPECT_EQ(choiceStore.syncRecords(), before);
  EXPECT_EQ(defaults.stringFor(AppChoiceStore::kOwner), "acct-1");
  choiceStore.claim("acct-1");  // the same: nothing changes
  EXPECT_EQ(choiceStore.syncRecords(), before);

  choiceStore.claim("acct-2");  // another: choices and times go, counters stay
  EXPECT_TRUE(choiceStore.choices.get().empty());
  EXPECT_TRUE(choiceStore.siteChoices.get().empty());
  EXPECT_TRUE(choiceStore.syncRecords().empty());
  for (const char* gone : {AppChoiceStore::kAppChoices, AppChoiceStore::kSiteChoices,
                           AppChoiceStore::kAppTimes, AppChoiceStore::kSiteTimes}) {
    EXPECT_FALSE(defaults.contains(gone)) << gone;
  }
  for (const char* kept : {AppChoiceStore::kAppAsked, AppChoiceStore::kSiteAsks,
                           AppChoiceStore::kSiteLastAskAt, AppChoiceStore::kSiteAskSalt}) {
    EXPECT_TRUE(defaults.contains(kept)) << kept;
  }
  EXPECT_EQ(defaults.stringFor(AppChoiceStore::kOwner), "acct-2");
  EXPECT_EQ(fired, 0);
}

TEST_F(AppChoiceStoreTest, ApplyServerTakesWhatDidNotChangeLocallySinceItWasSent) {
  struct Local {
    std::optional<AppChoice> choice;
    std::optional<double> time;
  };
  struct Case {
    const char* name;
    Local local;
    std::optional<ChoiceRecord> sent;
    ChoiceRecord server;
    bool taken;
  };
  const ChoiceRecord sentA{Kind::app, "a", record, 100};
  const std::vector<Case> cases{
      {"unknown here, not sent", {}, std::nullopt, {Kind::app, "a", never, 50}, true},
      {"unchanged, server differs", {record, 100}, sentA, {Kind::app, "a", never, 200}, true},
      {"unchanged, only the time differs", {record, 100}, sentA, {Kind::app, "a", record, 150}, true},
      {"unchanged, server the same", {record, 100}, sentA, {Kind::app, "a", record, 100}, false},
      {"changed after the snapshot", {never, 130}, sentA, {Kind::app, "a", record, 200}, false},
      {"made after the snapshot", {never, 130}, std::nullopt, {Kind::app, "a", record, 200}, false},
      {"sent with time 0, no local time", {record, std::nullopt}, ChoiceRecord{Kind::app, "a", record, 0},
       {Kind::app, "a", never, 200}, false},
      {"a time without a choice", {std::nullopt, 100}, std::nullopt, {Kind::app, "a", never, 200}, false},
      {"site, unchanged", {record, 100}, ChoiceRecord{Kind::site, "a", record, 100},
       {Kind::site, "a", never, 300}, true},
  };
  for (const auto& c : cases) {
    defaults.remove(AppChoiceStore::kAppChoices);
    defaults.remove(AppChoiceStore::kAppTimes);
    defaults.remove(AppChoiceStore::kSiteChoices);
    defaults.remove(AppChoiceStore::kSiteTimes);
    const bool site = c.server.kind == Kind::site;
    if (c.local.choice) {
      defaults.setValue(site ? AppChoiceStore::kSiteChoices : AppChoiceStore::kAppChoices,
                        json{{"a", std::string(capture::rawValue(*c.local.choice))}});
    }
    if (c.local.time) {
      defaults.setValue(site ? AppChoiceStore::kSiteTimes : AppChoiceStore::kAppTimes,
                        json{{"a", *c.local.time}});
    }
    auto choiceStore = make();
    int fired = 0;
    choiceStore.localChanged.subscribe([&] { ++fired; });
    std::vector<ChoiceRecord> sent;
    if (c.sent) sent.push_back(*c.sent);
    EXPECT_EQ(choiceStore.applyServer({c.server}, sent), c.taken ? 1 : 0) << c.name;
    const auto& choices = site ? choiceStore.siteChoices.get() : choiceStore.choices.get();
    const auto& times = site ? choiceStore.siteTimes() : choiceStore.appTimes();
    if (c.taken) {
      EXPECT_EQ(choices.at("a"), c.server.choice) << c.name;
      EXPECT_EQ(times.at("a"), c.server.time) << c.name << ": the server's time, as it came";
    } else if (c.local.choice) {
      EXPECT_EQ(choices.at("a"), *c.local.choice) << c.name;
    }
    EXPECT_EQ(fired, 0) << c.name;
  }
}

TEST_F(AppChoiceStoreTest, ApplyServerCountsAWholeAnswerAndUnaskedResetsCounts) {
  auto choiceStore = make();
  EXPECT_EQ(choiceStore.applyServer({}, {}), 0);
  choiceStore.noteAsked("a");
  choiceStore.noteSiteShown("s", at(1));
  const std::vector<ChoiceRecord> server{{Kind::app, "a", unasked, 1},
                                         {Kind::site, "s", unasked, 2},
                                         {Kind::app, "b", record, 3},
                                         {Kind::app, "b", never, 4}};  // later lines win
  EXPECT_EQ(choiceStore.applyServer(server, {}), 3) << "the second 'b' finds the first already written";
  EXPECT_FALSE(choiceStore.asked.get().contains("a"));
  EXPECT_EQ(choiceStore.siteShows("s"), 0);
  EXPECT_FALSE(choiceStore.siteLastAskAt());
  EXPECT_EQ(choiceStore.choices.get().at("b"), record);
}

}  // namespace
}  // namespace quorbel::test::app_choice_store_test
