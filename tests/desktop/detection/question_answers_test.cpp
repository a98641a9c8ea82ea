#include "desktop/detection/question_answers.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/services/app_settings.h"
#include "platform/notifications/sim_user_notifications.h"
#include "platform/runloop/manual_loop.h"
#include "platform/workspace/login_item.h"
#include "tests/desktop/detection/choice_fixture.h"
#include "tests/desktop/detection/fake_answer_shell.h"

namespace quorbel::test::question_answers_test {
namespace {

using nlohmann::json;
constexpr auto unasked = AppChoice::unasked;
constexpr auto record = AppChoice::record;
constexpr auto never = AppChoice::never;

const std::string kApp = "com.example.talk";  // outside the catalogue
const std::string kOther = "com.example.chat";

class QuestionAnswersTest : public ChoiceTest {
 protected:
  void SetUp() override {
    ChoiceTest::SetUp();
    center.settings = {platform::NotificationAuthorizationStatus::authorized,
                       platform::NotificationSetting::enabled};
    make();
  }

  void make(std::function<std::string(const std::string&, std::int32_t)> names = {}) {
    answers.reset();
    answers = std::make_unique<QuestionAnswers>(QuestionAnswers::Services{
        loop, shell, choiceStore, settings, appQuestion, siteQuestion, toasts,
        [this](const std::filesystem::path& p) { discarded.push_back(p); }, std::move(names), {}});
  }

  // What was posted since the last look, as titles.
  std::vector<std::string> posts() {
    loop.runPending();
    std::vector<std::string> titles;
    for (const auto& r : center.posted) titles.push_back(r.content.title);
    center.posted.clear();
    return titles;
  }
  std::vector<json> eventsOf(const std::string& op) {
    std::vector<json> out;
    for (const auto& e : events()) {
      if (e.payload["tags"]["op"] == op) out.push_back(e.payload.value("extra", json::object()));
    }
    return out;
  }
  // Past the telemetry gate, so that every case's event is sent.
  void nextCase() { loop.advance(61); }

  platform::ManualLoop loop{clock};
  platform::SimUserNotifications center{loop};
  NoticeOutlet outlet{center, true};
  AppQuestion appQuestion{outlet};
  SiteQuestion siteQuestion{outlet};
  SimToastPresenter toasts;
  AppChoiceStore choiceStore{defaults, clock};
  platform::XdgAutostartLoginItem autostart{dir / "autostart", "/usr/bin/quorbel"};
  AppSettings settings{defaults, autostart};
  FakeAnswerShell shell{choiceStore};
  std::vector<std::filesystem::path> discarded;
  std::unique_ptr<QuestionAnswers> answers;
};

TEST_F(QuestionAnswersTest, TheRecordingToastNamesKnownAppsAndAsksAboutUnknownOnes) {
  struct Case {
    std::string app;
    std::optional<AppChoice> choice;
    std::string runningName;  // what the running application is called
    std::string title;
  };
  const std::vector<Case> cases{
      {"us.zoom.xos", std::nullopt, "zoom.us", "Recording call · Zoom"},
      {"com.tinyspeck.slackmacgap", std::nullopt, "", "Recording call · Slack"},
      {"com.apple.FaceTime", std::nullopt, "FaceTime", "Recording call"},
      {"com.google.Chrome", std::nullopt, "", "Recording call · browser"},
      {kApp, std::nullopt, "Talk Pro", "Recording sound from Talk Pro"},
      {kApp, std::nullopt, "", "Recording sound from Talk"},
      {kApp, never, "", "Recording call"},  // never: not a call, nothing to ask
  };
  for (const auto& c : cases) {
    make([name = c.runningName](const std::string&, std::int32_t pid) {
      EXPECT_EQ(pid, 4242);
      return name;
    });
    if (c.choice) choiceStore.set(*c.choice, c.app);
    shell.beginCapture(c.app, 4242);
    answers->showToast(c.app);
    ASSERT_TRUE(toasts.current) << c.app;
    EXPECT_EQ(toasts.current->view.title, c.title) << c.app;
    EXPECT_EQ(toasts.current->view.body_, "Let participants know they're being recorded.");
    EXPECT_FALSE(toasts.current->view.warn);
    ASSERT_EQ(toasts.current->view.actions.size(), 2u);
    EXPECT_EQ(toasts.current->view.actions[0].label, "Stop recording");
    EXPECT_EQ(toasts.current->view.actions[1].label, "Always record silently");
  }
}

TEST_F(QuestionAnswersTest, ToastsLiveTheirTimeSitTopRightAndReplaceEachOther) {
  answers->showToast(kApp);
  EXPECT_EQ(toasts.current->origin, (ToastPoint{1440 - 360 - 20, 20}));
  EXPECT_EQ(toasts.current->size, (ToastSize{360, 120}));
  loop.advance(7.9);
  EXPECT_TRUE(answers->toastShown());
  loop.advance(0.1);
  EXPECT_FALSE(answers->toastShown());
  EXPECT_FALSE(toasts.current);

  answers->showAppQuestionToast(kApp, "Talk");
  EXPECT_TRUE(answers->questionToastShown());
  EXPECT_EQ(toasts.current->view.warn, "Let participants know they're being recorded.");
  loop.advance(14.9);
  EXPECT_TRUE(answers->questionToastShown());
  loop.advance(0.1);
  EXPECT_FALSE(answers->toastShown());
  EXPECT_FALSE(answers->questionToastShown());

  // A second toast replaces the first at once; the first one's timer is gone.
  answers->showAppQuestionToast(kApp, "Talk");
  loop.advance(5);
  answers->showToast(kApp);
  EXPECT_FALSE(answers->questionToastShown());
  EXPECT_EQ(toasts.titles.size(), 4u);
  loop.advance(7.9);
  EXPECT_TRUE(answers->toastShown()) << "the question toast's 15 s do not end the new one";
  answers->dismissToast();
  answers->dismissToast();  // nothing shown: harmless

  toasts.frame.reset();  // no screen: the origin of the coordinates
  answers->showToast(kApp);
  EXPECT_EQ(toasts.current->origin, (ToastPoint{0, 0}));
}

TEST_F(QuestionAnswersTest, DeclineDeletesOnlyTheRecordingItAnnounced) {
  struct Case {
    const char* name;
    std::function<void()> between;  // what happens while the toast is up
    bool ends;
    bool deletes;
  };
  const std::vector<Case> cases{
      {"the announced recording", [] {}, true, true},
      {"it ended and another began", [&] { shell.beginCapture(kOther, 7); }, false, false},
      {"it ended, nothing runs", [&] { shell.capture.reset(); }, false, false},
      {"it reports no file", [&] { shell.file.clear(); }, true, false},
  };
  for (const auto& c : cases) {
    shell.file = "/tmp/quorbel-test/call.m4a";
    shell.endCaptures = 0;
    discarded.clear();
    shell.beginCapture(kApp, 4242);
    answers->showToast(kApp);
    c.between();
    ASSERT_TRUE(toasts.press("Stop recording")) << c.name;
    EXPECT_FALSE(answers->toastShown()) << c.name;
    EXPECT_EQ(shell.endCaptures, c.ends ? 1 : 0) << c.name;
    EXPECT_EQ(discarded.size(), c.deletes ? 1u : 0u) << c.name;
    if (c.ends) {
      EXPECT_FALSE(shell.target) << c.name;
    } else {
      EXPECT_TRUE(shell.target) << c.name << ": the other recording keeps its target";
    }
    nextCase();
  }
  EXPECT_EQ(eventsOf("toast.decline").size(), cases.size());
  EXPECT_EQ(eventsOf("toast.decline")[0], (json{{"приложение", ""}}));
}

TEST_F(QuestionAnswersTest, AlwaysRecordSilentlySwitchesToFullAutomaticMode) {
  answers->showToast(kApp);
  ASSERT_TRUE(toasts.press("Always record silently"));
  EXPECT_EQ(settings.autoMode(), AutoMode::full);
  EXPECT_FALSE(answers->toastShown());
  EXPECT_EQ(eventsOf("toast.never_ask").size(), 1u);
}

TEST_F(QuestionAnswersTest, QuestionToastButtonsAnswerAboutTheApplication) {
  const std::vector<std::pair<std::string, std::optional<AppChoice>>> cases{
      {"Record now", std::nullopt}, {"Always record", record}, {"Not now", std::nullopt}, {"Never", never}};
  for (const auto& [label, stored] : cases) {
    choiceStore.choices.set({});
    answers->showAppQuestionToast(kApp, "Talk");
    EXPECT_EQ(toasts.current->view.title, "Recording sound from Talk");
    ASSERT_TRUE(toasts.press(label)) << label;
    EXPECT_FALSE(answers->toastShown()) << label;
    const auto& choices = choiceStore.choices.get();
    EXPECT_EQ(choices.contains(kApp) ? std::optional(choices.at(kApp)) : std::nullopt, stored) << label;
  }
}

TEST_F(QuestionAnswersTest, ApplicationAnswersReachTheStoreTheCoreAndTheRecording) {
  struct Case {
    const char* name;
    std::string action;
    std::function<void()> before;
    std::optional<AppChoice> stored;
    bool coreStarts;  // would the core start a call for the app now
    bool stops;
    std::vector<std::string> confirmation;
  };
  const std::vector<Case> cases{
      {"record once", "quorbel.app.recordOnce", [] {}, std::nullopt, true, false, {}},
      {"keep", "quorbel.app.keep", [] {}, record, true, false, {}},
      {"skip once while recorded", "quorbel.app.skipOnce", [&] { shell.startAppCall(kApp); }, std::nullopt, false,
       true, {"Not recording this from Talk"}},
      {"skip once while another is recorded", "quorbel.app.skipOnce", [&] { shell.startAppCall(kOther); },
       std::nullopt, false, false, {}},
      {"never while recorded", "quorbel.app.never", [&] { shell.startAppCall(kApp); }, never, false, true,
       {"No longer recording Talk"}},
      {"never, recorded by hand", "quorbel.app.never",
       [&] {
         shell.startAppCall(kApp);
         shell.manual = true;
       },
       never, false, false, {"No longer recording Talk"}},
      {"never, nothing recorded", "quorbel.app.never", [] {}, never, false, false, {"No longer recording Talk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    choiceStore.choices.set({});
    shell.target.reset();
    choiceStore.noteAsked(kApp);
    shell.capture.reset();
    shell.manual = false;
    shell.finishes = 0;
    shell.pushes = 0;
    c.before();
    answers->applyAppAnswer(c.action, kApp);
    const auto& choices = choiceStore.choices.get();
    EXPECT_EQ(choices.contains(kApp) ? std::optional(choices.at(kApp)) : std::nullopt, c.stored);
    EXPECT_FALSE(choiceStore.asked.get().contains(kApp) && c.action != "quorbel.app.keep" &&
                 c.action != "quorbel.app.never");
    EXPECT_EQ(shell.finishes, c.stops ? 1 : 0);
    EXPECT_EQ(shell.target.has_value(), !c.stops && shell.capture.has_value());
    const auto titles = posts();
    EXPECT_EQ(titles, c.confirmation);
    if (c.action == "quorbel.app.never" && !titles.empty()) {
      EXPECT_EQ(center.settings.authorizationStatus, platform::NotificationAuthorizationStatus::authorized);
    }
    EXPECT_EQ(shell.coreWouldStart(kApp), c.coreStarts);
    nextCase();
  }
  const auto got = eventsOf("detect.app_choice");
  ASSERT_EQ(got.size(), cases.size());
  EXPECT_EQ(got[1], (json{{"приложение", kApp}, {"ответ", "keep"}}));

  // A tap on the body, or anything else, changes nothing and says nothing.
  const auto before = choiceStore.syncRecords();
  answers->applyAppAnswer("default", kApp);
  answers->applyAppAnswer("quorbel.site.never", kApp);
  EXPECT_EQ(choiceStore.syncRecords(), before);
  EXPECT_EQ(eventsOf("detect.app_choice").size(), cases.size());
}

TEST_F(QuestionAnswersTest, NeverWhileRecordedConfirmsTheStopAndNothingRunningSaysSo) {
  shell.startAppCall(kApp);
  ASSERT_TRUE(shell.started);
  answers->applyAppAnswer("quorbel.app.never", kApp);
  loop.runPending();
  ASSERT_EQ(center.posted.size(), 1u);
  EXPECT_EQ(center.posted[0].content.categoryIdentifier, "quorbel.appUndo");
  EXPECT_EQ(center.posted[0].content.body.substr(0, 30), "The recording that had started");
  EXPECT_EQ(shell.pushes, 2) << "the choice, then the reset session";
  const QorMeta meta = qor_watcher_meta(shell.watcher());
  EXPECT_EQ(meta.judge, -1) << "the core's session was reset";
  if (meta.site != nullptr) qor_string_free(meta.site);
}

TEST_F(QuestionAnswersTest, UndoWithdrawsOnlyTheDecisionItsNotificationConfirmed) {
  // The application's undo: while "never" stands.
  choiceStore.set(never, kApp);
  shell.asked.insert(kApp);
  answers->applyAppAnswer("quorbel.app.undo", kApp);
  EXPECT_EQ(choiceStore.choices.get().at(kApp), unasked);
  EXPECT_FALSE(shell.asked.contains(kApp));
  EXPECT_EQ(eventsOf("detect.app_choice").size(), 1u);

  // A stale one: the user (or another machine) decided again since.
  choiceStore.set(record, kApp);
  const auto pushes = shell.pushes;
  nextCase();
  answers->applyAppAnswer("quorbel.app.undo", kApp);
  EXPECT_EQ(choiceStore.choices.get().at(kApp), record);
  EXPECT_EQ(shell.pushes, pushes);
  EXPECT_EQ(eventsOf("detect.app_choice").size(), 1u);

  // The site's: the confirmed decision travels in the notification.
  struct Case {
    AppChoice now;
    std::optional<std::string> undoing;
    AppChoice after;
  };
  const std::vector<Case> cases{
      {never, "never", unasked},  {record, "record", unasked}, {record, "never", record},
      {never, "record", never},   {unasked, "never", unasked}, {never, std::nullopt, never},
      {never, "maybe", never},
  };
  int undone = 0;
  for (const auto& c : cases) {
    nextCase();
    choiceStore.setSite(c.now, "meet.example");
    answers->applySiteAnswer("quorbel.site.undo", "meet.example", c.undoing);
    EXPECT_EQ(choiceStore.siteChoices.get().at("meet.example"), c.after) << c.undoing.value_or("-");
    if (c.after != c.now) ++undone;
  }
  const auto got = eventsOf("detect.site_choice");
  ASSERT_EQ(got.size(), static_cast<std::size_t>(undone));
  EXPECT_EQ(got[0]["отменён"], "never");
  EXPECT_EQ(got[0]["ответ"], "undo");
}

TEST_F(QuestionAnswersTest, SiteAnswersStopOnlyTheCurrentSitesAutomaticRecording) {
  struct Case {
    const char* name;
    std::string action;
    std::string recorded;  // the current session's site; empty: nothing runs
    bool manual;
    std::optional<AppChoice> stored;
    bool stops;
    std::vector<std::string> confirmation;
  };
  const std::string site = "talk.example.org";
  const std::vector<Case> cases{
      {"record once", "quorbel.site.recordOnce", site, false, std::nullopt, false, {}},
      {"skip once, this site", "quorbel.site.skipOnce", site, false, std::nullopt, true,
       {"Not recording this from talk.example.org"}},
      {"skip once, another site", "quorbel.site.skipOnce", "other.example.org", false, std::nullopt, false, {}},
      {"call", "quorbel.site.call", site, false, record, false, {"Recording talk.example.org right away"}},
      {"never, this site", "quorbel.site.never", site, false, never, true,
       {"No longer recording talk.example.org"}},
      {"never, recorded by hand", "quorbel.site.never", site, true, never, false,
       {"No longer recording talk.example.org"}},
      {"never, another site", "quorbel.site.never", "other.example.org", false, never, false,
       {"No longer recording talk.example.org"}},
      {"never, nothing running", "quorbel.site.never", "", false, never, false,
       {"No longer recording talk.example.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    choiceStore.siteChoices.set({});
    shell.syncChoicesToCore();  // the core forgets the last case's choice too
    choiceStore.noteSiteShown(site, ChoiceTest::at(1));
    shell.capture.reset();
    shell.finishes = 0;
    shell.syncs = 0;
    if (!c.recorded.empty()) {
      shell.startSiteCall(c.recorded);
      ASSERT_TRUE(shell.started);
    }
    shell.manual = c.manual;
    answers->applySiteAnswer(c.action, site, std::nullopt);
    const auto& sites = choiceStore.siteChoices.get();
    EXPECT_EQ(sites.contains(site) ? std::optional(sites.at(site)) : std::nullopt, c.stored);
    EXPECT_EQ(shell.finishes, c.stops ? 1 : 0);
    loop.runPending();
    const auto posted = center.posted;
    EXPECT_EQ(posts(), c.confirmation);
    if (c.action == "quorbel.site.never") {
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].content.body.substr(0, 5), c.stops ? "The r" : "I wil");
      EXPECT_EQ(posted[0].content.userInfo, (platform::NotificationUserInfo{{"site", site}, {"answer", "never"}}));
    }
    const bool permanent = c.action == "quorbel.site.call" || c.action == "quorbel.site.never";
    EXPECT_EQ(shell.syncs, permanent ? 1 : 0) << "a permanent answer sends the site's choice";
    if (!permanent) {
      EXPECT_EQ(choiceStore.siteShows(site), 0) << "a one-time answer resets the count";
    }
    nextCase();
  }
  const auto got = eventsOf("detect.site_choice");
  ASSERT_EQ(got.size(), cases.size());
  EXPECT_EQ(got[4], (json{{"ответ", "never"},
                          {"отменён", ""},
                          {"сайт", "unknown-site"},
                          {"запись_остановлена", true},
                          {"в_notcall", true}}));
}

TEST_F(QuestionAnswersTest, TheQuestionTestAndTheSiteDecisionCount) {
  shell.secs = 10;
  EXPECT_TRUE(answers->shouldAskApp(kApp, unasked, 0, true));
  EXPECT_FALSE(answers->shouldAskApp(kApp, unasked, 3, true));
  EXPECT_FALSE(answers->shouldAskApp(kApp, unasked, 0, false)) << "full mode waits 30 s";
  shell.secs = 31;
  EXPECT_TRUE(answers->shouldAskApp(kApp, unasked, 0, false));
  EXPECT_FALSE(answers->shouldAskApp("pid:77", unasked, 0, true));
  EXPECT_FALSE(answers->shouldAskApp(kApp, record, 0, true));

  answers->postAppQuestion(kApp, "Talk");
  EXPECT_EQ(posts(), std::vector<std::string>{"Recording sound from Talk"});

  choiceStore.setSite(record, "a.example");
  choiceStore.setSite(never, "b.example");
  choiceStore.setSite(unasked, "c.example");
  EXPECT_EQ(siteDecisionCount(choiceStore.siteChoices.get()), 2);
  shell.syncChoicesToCore();
  EXPECT_EQ(Telemetry::BrowserCtx::snapshot()["site_decisions"], 2);
}

TEST(FriendlyAppNameTest, KnownCallAppsBrowsersAndTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"us.zoom.xos", "Zoom"},          {"com.microsoft.teams2", "Microsoft Teams"},
      {"Cisco-Systems.Spark.WEBEX", "Webex"}, {"com.hnc.Discord", "Discord"},
      {"com.tinyspeck.slackmacgap", "Slack"}, {"org.mozilla.firefox", "browser"},
      {"com.example.talk", ""},          {"zoom.teams", "Zoom"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(friendlyAppName(id), name) << id;
}

}  // namespace
}  // namespace quorbel::test::question_answers_test
