// Recording alerts and their quiet times; the calendar link of a recording.
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "desktop/capture/recording_meta.h"
#include "desktop/capture/recordings_store.h"
#include "desktop/capture/sidecar_file.h"
#include "desktop/services/loc.h"
#include "desktop/shell/calendar_link.h"
#include "desktop/shell/recording_alerts.h"
#include "platform/defaults/memory_defaults.h"
#include "tests/support/temp_dir.h"

namespace quorbel {
namespace {

using Problem = RecordingProblem::Kind;
using Clock = std::chrono::system_clock;

class AlertsTest : public ::testing::Test {
 protected:
  RecordingAlerts make() {
    return RecordingAlerts(defaults, [this](const std::string& t, const std::string&) { shown.push_back(t); },
                           [this] { return now; });
  }
  void advance(double seconds) {
    now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  platform::MemoryDefaults defaults;
  Clock::time_point now = Clock::from_time_t(1'800'000'000);
  std::vector<std::string> shown;
};

TEST_F(AlertsTest, QuietTimesAsATable) {
  struct Step {
    double after;  // seconds since the step before
    RecordingProblem problem;
    bool expected;
  };
  const auto notStarted = [](const char* why) { return RecordingProblem::notStarted(why); };
  const Step steps[] = {
      {0, RecordingProblem::of(Problem::needLogin), true},
      // Any other problem within 300 s of an alert is held back...
      {10, RecordingProblem::of(Problem::captureFailed), false},
      {10, notStarted("disk"), false},
      // ...but a loss is not.
      {10, RecordingProblem::of(Problem::broken), true},
      {10, RecordingProblem::of(Problem::broken), false},  // its own 30 s
      {25, RecordingProblem::of(Problem::broken), true},
      {301, notStarted("disk"), true},
      {301, notStarted("queue"), true},                 // another reason, its own quiet time
      {301, notStarted("disk"), false},                 // two hours for the same one
      {7200, notStarted("disk"), true},
  };
  RecordingAlerts alerts = make();
  int i = 0;
  for (const Step& step : steps) {
    advance(step.after);
    EXPECT_EQ(alerts.report(step.problem), step.expected) << "step " << i;
    EXPECT_EQ(alerts.current(), step.problem) << "step " << i;
    ++i;
  }
}

TEST_F(AlertsTest, AMissedCallWhileSignedOutAsksForTheClickThatSignsIn) {
  RecordingAlerts alerts = make();
  std::vector<std::pair<std::string, std::string>> signIn;
  alerts.setSignInSink([&](const std::string& t, const std::string& b) { signIn.emplace_back(t, b); });
  ASSERT_TRUE(alerts.report(RecordingProblem::of(Problem::needLogin)));
  advance(301);
  ASSERT_TRUE(alerts.report(RecordingProblem::of(Problem::broken)));
  // Only the sign-in notice goes the sign-in's way, and its words name no
  // tray icon, which a desktop may not show.
  ASSERT_EQ(signIn.size(), 1u);
  EXPECT_EQ(signIn[0].second, Loc::string("alert.recordNeedLoginNotice"));
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(Loc::lookup("alert.recordNeedLoginNotice", "en").find("tray"), std::string::npos);
}

TEST_F(AlertsTest, ClearForgetsAllButLossesAndTheClockGoingBackHoldsNothing) {
  RecordingAlerts alerts = make();
  EXPECT_TRUE(alerts.report(RecordingProblem::of(Problem::needLogin)));
  advance(301);
  EXPECT_TRUE(alerts.report(RecordingProblem::of(Problem::broken)));
  alerts.clear();
  EXPECT_FALSE(alerts.current().has_value());
  EXPECT_FALSE(defaults.stringFor(RecordingAlerts::kLastLossKey).has_value());
  advance(10);
  EXPECT_FALSE(alerts.report(RecordingProblem::of(Problem::broken))) << "a loss keeps its 30 s";
  advance(301);
  EXPECT_TRUE(alerts.report(RecordingProblem::of(Problem::needLogin))) << "its two hours forgotten";
  advance(-3600);
  EXPECT_TRUE(alerts.report(RecordingProblem::of(Problem::broken))) << "a stored time in the future";
}

// The status menu is rebuilt whenever the line it shows changes, and only
// then: a problem reported every tick, or dropped by the menu as it is
// built, asks for no rebuild.
TEST_F(AlertsTest, EachChangeOfTheCurrentProblemIsToldOnce) {
  RecordingAlerts alerts = make();
  int told = 0;
  alerts.setOnCurrentChange([&told] { ++told; });
  struct Step {
    const char* what;
    std::function<void()> act;
    int told;
  };
  const Step steps[] = {
      {"a new problem", [&] { alerts.report(RecordingProblem::of(Problem::needLogin)); }, 1},
      {"the same, a tick later", [&] { alerts.report(RecordingProblem::of(Problem::needLogin)); }, 1},
      {"another reason", [&] { alerts.report(RecordingProblem::notStarted("disk")); }, 2},
      {"yet another reason", [&] { alerts.report(RecordingProblem::notStarted("queue")); }, 3},
      {"cleared", [&] { alerts.clear(); }, 4},
      {"cleared again", [&] { alerts.clear(); }, 4},
      {"dropped by the menu", [&] {
         alerts.report(RecordingProblem::of(Problem::broken));
         alerts.setCurrent(std::nullopt);
       }, 5},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(told, step.told) << step.what;
  }
  RecordingAlerts restarted = make();
  int restoredTold = 0;
  restarted.setOnCurrentChange([&restoredTold] { ++restoredTold; });
  restarted.restoreLastLoss();
  EXPECT_EQ(restoredTold, 1) << "the loss stored above comes back";
}

TEST_F(AlertsTest, TheLastLossSurvivesARestartForSevenDays) {
  {
    RecordingAlerts first = make();
    first.report(RecordingProblem::of(Problem::noAudio));
  }
  const auto stored = defaults.stringFor(RecordingAlerts::kLastLossKey);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->substr(0, 8), "noAudio|");

  advance(6 * 86400);
  RecordingAlerts second = make();
  second.restoreLastLoss();
  ASSERT_TRUE(second.current().has_value());
  EXPECT_EQ(second.current()->kind(), Problem::noAudio);
  EXPECT_EQ(shown.size(), 1u) << "restored without a new notice";

  advance(2 * 86400);
  RecordingAlerts third = make();
  third.restoreLastLoss();
  EXPECT_FALSE(third.current().has_value());
  EXPECT_FALSE(defaults.stringFor(RecordingAlerts::kLastLossKey).has_value());
}

TEST_F(AlertsTest, MalformedStoredLosses) {
  struct Case {
    const char* stored;
    bool restored;
    bool kept;
  };
  const Case cases[] = {
      {"broken|abc", false, false},  // time 0: long ago, removed
      {"nonsense|1800000000", false, true},
      {"|", false, true},
      {"captureSilent|1800000000.5", true, true},
  };
  for (const Case& c : cases) {
    defaults.setString(RecordingAlerts::kLastLossKey, c.stored);
    RecordingAlerts alerts = make();
    alerts.restoreLastLoss();
    EXPECT_EQ(alerts.current().has_value(), c.restored) << c.stored;
    EXPECT_EQ(defaults.stringFor(RecordingAlerts::kLastLossKey).has_value(), c.kept) << c.stored;
  }
}

// ---- calendar ----

class CalendarTest : public ::testing::Test {
 protected:
  CalendarTest() {
    store.root = dir / "recordings";
    ensurePrivateFolder(*store.root);
  }
  std::filesystem::path recording(const std::string& name) {
    const auto url = store.directory() / name;
    test::writeFile(url, "audio");
    return url;
  }
  static MeetingMatch match(std::vector<MeetingCandidate> candidates, std::optional<std::string> pick,
                            std::optional<bool> askUser) {
    MeetingMatch m;
    m.candidates = std::move(candidates);
    m.pick = std::move(pick);
    m.askUser = askUser;
    return m;
  }

  test::TempDir dir;
  RecordingsStore store;
  const Clock::time_point start = Clock::from_time_t(1'800'000'000);
};

TEST_F(CalendarTest, RepliesDecideTheLink) {
  using K = CalendarLink::MeetingOutcome::Kind;
  const MeetingCandidate a{"ev-a", "Standup"}, b{"ev-b", "Review"}, third{"ev-c", "1:1"};
  struct Case {
    const char* label;
    std::optional<MeetingMatch> reply;
    K kind;
    std::string name;     // in the sidecar afterwards
    std::string eventID;
    std::size_t offered;  // candidates handed to the choice
  };
  const Case cases[] = {
      {"ask with one candidate links it", match({a}, "ev-a", true), K::linked, "Standup", "ev-a", 0},
      {"ask with three offers all", match({a, b, third}, std::nullopt, true), K::choose, "", "", 3},
      {"pick naming none links the first", match({a, b}, "ev-x", false), K::linked, "Standup", "ev-a", 0},
      {"pick names the second", match({a, b}, "ev-b", false), K::linked, "Review", "ev-b", 0},
      {"no pick and no question", match({a, b}, std::nullopt, false), K::unlinked, "", "", 0},
      {"empty pick", match({a}, "", false), K::unlinked, "", "", 0},
      {"pick without candidates", match({}, "ev-a", false), K::unlinked, "", "", 0},
      {"no reply (signed out, server down)", std::nullopt, K::unlinked, "", "", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto url = recording("rec-" + std::to_string(n++) + ".m4a");
    CalendarLink::noteStart(url, "call", "us.zoom.xos", start);
    const auto outcome = CalendarLink::decide(url, c.reply);
    EXPECT_EQ(outcome.kind, c.kind) << c.label;
    EXPECT_EQ(outcome.candidates.size(), c.offered) << c.label;
    const auto meta = readMeta(url);
    ASSERT_TRUE(meta.has_value()) << c.label;
    EXPECT_EQ(meta->name, c.name) << c.label;
    EXPECT_EQ(meta->eventID, c.eventID) << c.label;
    EXPECT_EQ(meta->sourceKind, "call") << c.label;
    EXPECT_EQ(meta->sourceApp, "us.zoom.xos") << c.label;
    EXPECT_EQ(meta->startedAt, metaDate(start)) << c.label;
  }
}

TEST_F(CalendarTest, TwoChoiceNoticesKeepTheirOwnEvents) {
  std::vector<platform::NotificationCategory> categories;
  std::vector<platform::NotificationRequest> posted;
  CalendarLink::Ports ports;
  std::vector<std::optional<MeetingMatch>> replies = {
      match({{"ev-1", "Planning"}, {"ev-2", "Retro"}, {"ev-3", "Lunch"}}, std::nullopt, true),
      match({{"ev-8", "Sales"}, {"ev-9", "Hiring"}}, std::nullopt, true)};
  std::size_t next = 0;
  ports.ask = [&](const std::string&, const std::string&, Clock::time_point,
                  std::function<void(std::optional<MeetingMatch>)> done) { done(replies[next++]); };
  ports.registerCategory = [&](platform::NotificationCategory c) { categories.push_back(std::move(c)); };
  ports.post = [&](platform::NotificationRequest r) { posted.push_back(std::move(r)); };

  const auto first = recording("rec-first.m4a");
  const auto second = recording("rec-second.m4a");
  CalendarLink::resolve(first, "call", "us.zoom.xos", start, ports);
  CalendarLink::resolve(second, "call", "us.zoom.xos", start, ports);

  ASSERT_EQ(categories.size(), 2u);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_NE(categories[0].identifier, categories[1].identifier);
  EXPECT_EQ(posted[0].content.categoryIdentifier, categories[0].identifier);
  EXPECT_EQ(posted[1].content.categoryIdentifier, categories[1].identifier);
  ASSERT_EQ(categories[0].actions.size(), 3u) << "two picks and the refusal";
  EXPECT_EQ(categories[0].actions[0].identifier, "quorbel.meeting.pick.ev-1");
  EXPECT_EQ(categories[0].actions[1].identifier, "quorbel.meeting.pick.ev-2");
  EXPECT_EQ(categories[0].actions[2].identifier, "quorbel.meeting.not-this");
  EXPECT_EQ(categories[1].actions[0].identifier, "quorbel.meeting.pick.ev-8");
  EXPECT_EQ(posted[0].content.userInfo.at("file"), "rec-first.m4a");

  // The older notice's answer links the older recording to its own event.
  CalendarLink::applyChoice(categories[0].actions[1].identifier, "rec-first.m4a", store);
  EXPECT_EQ(readMeta(first)->eventID, "ev-2");
  EXPECT_EQ(readMeta(second)->eventID, "");
}

TEST_F(CalendarTest, ApplyChoice) {
  const auto url = recording("rec-a.m4a");
  RecordingMeta meta;
  meta.name = "Standup";
  meta.eventID = "ev-a";
  writeMeta(meta, url);
  CalendarLink::applyChoice("quorbel.meeting.pick.ev-b", "rec-a.m4a", store);
  EXPECT_EQ(readMeta(url)->eventID, "ev-b");
  EXPECT_EQ(readMeta(url)->name, "Standup");
  CalendarLink::applyChoice("something.else", "rec-a.m4a", store);
  EXPECT_EQ(readMeta(url)->eventID, "ev-b");
  CalendarLink::applyChoice("quorbel.meeting.not-this", "rec-a.m4a", store);
  EXPECT_EQ(readMeta(url)->eventID, "");
  EXPECT_EQ(readMeta(url)->name, "");

  // Gone recordings and names that are not plain names write nothing.
  CalendarLink::applyChoice("quorbel.meeting.not-this", "rec-gone.m4a", store);
  EXPECT_FALSE(std::filesystem::exists(sidecarPath(store.directory() / "rec-gone.m4a")));
  const auto outside = dir / "outside.m4a";
  test::writeFile(outside, "x");
  writeMeta(meta, outside);
  CalendarLink::applyChoice("quorbel.meeting.not-this", "../outside.m4a", store);
  EXPECT_EQ(readMeta(outside)->eventID, "ev-a");
}

}  // namespace
}  // namespace quorbel
