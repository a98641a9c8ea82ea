// The running application's questions and answers in virtual time: the real
// delegate, core, capture engine and store, the question answers with the
// simulated notification centre and toasts, and the dev server.
#include <algorithm>

#include <gmock/gmock.h>

#include "desktop/capture/sidecar_file.h"
#include "desktop/detection/app_choice_store.h"
#include "desktop/services/api_client.h"
#include "desktop/services/loc.h"
#include "desktop/services/server_config.h"
#include "desktop/shell/shell_answers.h"
#include "platform/notifications/sim_user_notifications.h"
#include "tests/desktop/shell/shell_fixture.h"

namespace quorbel::test {
namespace {

using ::testing::Contains;

const std::string kUnknown = "com.example.talk";  // outside the catalogue

std::string titled(const std::string& key, const std::string& argument) {
  return Loc::format(Loc::string(key), {argument});
}

std::vector<std::string> actionsOf(const platform::NotificationCategory* category) {
  std::vector<std::string> ids;
  if (category != nullptr) {
    for (const auto& action : category->actions) ids.push_back(action.identifier);
  }
  return ids;
}

class AnswersTest : public ShellFixture {
 protected:
  AnswersTest() {
    monitor.choices = [this](const std::string& id) { return choiceOf(id); };
    configure = [this](ShellServices& services) {
      services.detection.role = [](const std::string& name, capture::AppChoice choice) {
        return MicMonitor::rawRole(name, choice);
      };
      services.choices.appChoices = [this] {
        return ChoiceMap(choiceStore.choices.get().begin(), choiceStore.choices.get().end());
      };
      services.choices.siteChoices = [this] {
        return ChoiceMap(choiceStore.siteChoices.get().begin(), choiceStore.siteChoices.get().end());
      };
      services.choices.asked = [this](const std::string& id) {
        const auto& asked = choiceStore.asked.get();
        const auto it = asked.find(id);
        return it == asked.end() ? std::int32_t{0} : static_cast<std::int32_t>(it->second);
      };
      services.choices.noteAsked = [this](const std::string& id) { choiceStore.noteAsked(id); };
      services.choices.observe = [this](std::function<void()> changed) -> std::shared_ptr<void> {
        const int apps = choiceStore.choices.subscribe([changed](const auto&) { changed(); });
        AppChoiceStore* store = &choiceStore;
        return std::shared_ptr<void>(nullptr, [store, apps](void*) { store->choices.unsubscribe(apps); });
      };
      answers.fill(services);
    };
  }
  ~AnswersTest() override { app.reset(); }

  capture::AppChoice choiceOf(const std::string& id) const {
    const auto& choices = choiceStore.choices.get();
    const auto it = choices.find(id);
    return it == choices.end() ? capture::AppChoice::unasked : it->second;
  }

  // The call process is this application.
  void callFrom(const std::string& bundleID) {
    call.world.updateProcess(SimCall::callPid,
                             [bundleID](platform::SimProcessSpec& spec) { spec.bundleID = bundleID; });
  }

  // Launch as `main` does: categories, the delegate, the answers on it.
  void start() {
    answers.registerAtLaunch();
    makeApp();
    ui.setQuestionAnswers(&answers.attach(*app));
    launch();
  }

  // Signed in, in the given mode, an unknown application takes the
  // microphone and its first 3 s pass.
  void startUnknownCallIn(AutoMode mode) {
    settings.setAutoMode(mode);
    callFrom(kUnknown);
    storeSignIn();
    start();
    holdMicrophone(true);
    run(3);
  }

  // The notices posted in a category (a prefix of its identifier).
  std::vector<platform::NotificationRequest> postedIn(const std::string& category) const {
    std::vector<platform::NotificationRequest> found;
    for (const auto& request : center.posted) {
      if (request.content.categoryIdentifier.rfind(category, 0) == 0) found.push_back(request);
    }
    return found;
  }

  ApiClient api() const {
    return ApiClient(ServerConfig{server.authBase(), server.apiBase(), server.ingestBase(), server.authBase()},
                     ServerConfig::session(), ServerConfig::plainSession(), "linux/0.1+1", home.path());
  }

  platform::SimUserNotifications center{call.loop};
  SimToastPresenter toasts;
  AppChoiceStore choiceStore{defaults, call.clock};
  int micSettingsOpened = 0;
  int signInOpened = 0;
  ShellAnswers answers{{call.loop, center, choiceStore, settings, call.store, toasts,
                        ShellAnswers::meetingAsker(call.loop, worker, *account, api()),
                        [this] { ++micSettingsOpened; }, [this] { ++signInOpened; }}};
};

TEST_F(AnswersTest, EveryCategoryIsRegisteredAndAnsweredByAClickToo) {
  start();
  // The question and undo categories, the meeting's refusal, the missing
  // microphone: each offers the click on its body.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected{
      {"quorbel.appQuestion",
       {"default", "quorbel.app.recordOnce", "quorbel.app.keep", "quorbel.app.skipOnce", "quorbel.app.never"}},
      {"quorbel.appUndo", {"default", "quorbel.app.undo"}},
      {"quorbel.siteQuestion",
       {"default", "quorbel.site.recordOnce", "quorbel.site.call", "quorbel.site.skipOnce", "quorbel.site.never"}},
      {"quorbel.siteUndo", {"default", "quorbel.site.undo"}},
      {"quorbel.meeting", {"default", "quorbel.meeting.not-this"}},
      {"quorbel.pickMic", {"default"}},
      {"quorbel.signIn", {"default"}},
  };
  for (const auto& [id, actions] : expected) EXPECT_EQ(actionsOf(center.category(id)), actions) << id;
  EXPECT_EQ(center.categories.size(), expected.size());
  EXPECT_EQ(center.authorizationRequests.size(), 1u) << "permission is asked at launch";

  // The missing-microphone notice: a click opens the microphone settings; a
  // click on a recording problem changes nothing.
  SystemNotice::install([this](const std::string& title, const std::string& body,
                               const std::map<std::string, std::string>& info) {
    answers.postNotice(title, body, info);
  });
  SystemNotice::post(Loc::string("alert.noMic"), Loc::string("alert.noMicBody"), {{"pickMic", "1"}});
  SystemNotice::post("Recording problem", "The file is damaged.", {});
  SystemNotice::post(Loc::string("alert.recordNotStarted"), Loc::string("alert.recordNeedLoginNotice"),
                     {{"signIn", "1"}});
  SystemNotice::install({});
  ASSERT_EQ(center.posted.size(), 3u);
  EXPECT_EQ(center.posted[0].content.categoryIdentifier, "quorbel.pickMic");
  EXPECT_EQ(center.posted[1].content.categoryIdentifier, "");
  ASSERT_TRUE(center.respond(center.posted[1].identifier, "default"));
  run(0.1);
  EXPECT_EQ(micSettingsOpened, 0);
  ASSERT_TRUE(center.respond(center.posted[0].identifier, "default"));
  ASSERT_TRUE(center.respond(center.posted[0].identifier, "default"));
  run(0.1);
  EXPECT_EQ(micSettingsOpened, 1) << "one answer per notice";

  // The call missed while signed out: a click on the notice opens the
  // sign-in.
  EXPECT_EQ(center.posted[2].content.categoryIdentifier, "quorbel.signIn");
  ASSERT_TRUE(center.respond(center.posted[2].identifier, "default"));
  run(0.1);
  EXPECT_EQ(signInOpened, 1);
  EXPECT_EQ(micSettingsOpened, 1);
}

TEST_F(AnswersTest, SemiModeAsksAboutAnUnknownApplicationWithAToastAtTheTopRight) {
  startUnknownCallIn(AutoMode::semi);
  ASSERT_TRUE(app->capturing());
  ASSERT_TRUE(toasts.current.has_value()) << "the question comes as a toast in semi mode";
  EXPECT_EQ(toasts.current->view.title, titled("app.askTitle", "Talk"));
  EXPECT_EQ(toasts.current->origin, (ToastPoint{1440 - 360 - 20, 20}));
  ASSERT_EQ(toasts.current->view.actions.size(), 4u);
  EXPECT_TRUE(ui.questionToastShown());
  EXPECT_TRUE(postedIn("quorbel.appQuestion").empty()) << "no second question by notification";
  EXPECT_EQ(choiceStore.asked.get().at(kUnknown), 1);

  // "Never" on the toast: the choice is stored, the recording ends, the
  // core refuses the application from now on.
  ASSERT_TRUE(toasts.press(Loc::string("choice.never")));
  EXPECT_FALSE(toasts.current.has_value());
  EXPECT_FALSE(ui.questionToastShown());
  EXPECT_EQ(choiceOf(kUnknown), capture::AppChoice::never);
  EXPECT_FALSE(app->capturing());
  run(20);
  EXPECT_FALSE(app->capturing()) << "the core no longer starts a call for it";
  run(0.1);
  EXPECT_EQ(postedIn("quorbel.appUndo").size(), 1u) << "the confirmation with its undo";
}

TEST_F(AnswersTest, SemiModeAnnouncesAKnownCallAndDeclineDropsThatRecording) {
  settings.setAutoMode(AutoMode::semi);
  storeSignIn();
  start();
  holdMicrophone(true);
  run(3);
  ASSERT_TRUE(app->capturing());
  ASSERT_TRUE(toasts.current.has_value());
  EXPECT_EQ(toasts.current->view.title, titled("toast.recordingApp", "Zoom"));
  EXPECT_FALSE(ui.questionToastShown()) << "an announcement, not a question";
  run(5);
  ASSERT_TRUE(toasts.press(Loc::string("toast.decline")));
  EXPECT_FALSE(app->capturing());
  EXPECT_FALSE(app->currentTarget().has_value());
  run(0.1);
  EXPECT_TRUE(queued().empty()) << "declined: the file is gone, nothing is sent";
  EXPECT_TRUE(std::filesystem::is_empty(call.store.notCallDirectory()) ||
              !std::filesystem::exists(call.store.notCallDirectory()));
}

TEST_F(AnswersTest, ASiteQuestionIsPostedAndItsAnswerIsStored) {
  start();
  const std::string site = "meet.example.org";
  std::optional<bool> delivered;
  answers.siteQuestions().ask(site, [&](bool ok) { delivered = ok; });
  run(0.1);
  ASSERT_EQ(delivered, true);
  const auto questions = postedIn("quorbel.siteQuestion");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].content.userInfo, (platform::NotificationUserInfo{{"site", site}, {"question", "site"}}));
  ASSERT_TRUE(center.respond(questions[0].identifier, "quorbel.site.never"));
  run(0.1);
  EXPECT_EQ(choiceStore.siteChoices.get().at(site), capture::AppChoice::never);
  const auto undo = postedIn("quorbel.siteUndo");
  ASSERT_EQ(undo.size(), 1u);
  ASSERT_TRUE(center.respond(undo[0].identifier, "quorbel.site.undo"));
  run(0.1);
  EXPECT_FALSE(choiceStore.siteChoices.get().contains(site) &&
               choiceStore.siteChoices.get().at(site) != capture::AppChoice::unasked)
      << "the undo takes the decision back";
}

TEST_F(AnswersTest, FullModeAsksByNotificationAndItsAnswerReachesTheStoreAndTheCore) {
  struct Case {
    std::string action;
    capture::AppChoice stored;
    bool stillRecording;
    std::size_t confirmations;  // notices with an undo offer
  };
  const Case cases[] = {
      {"quorbel.app.keep", capture::AppChoice::record, true, 0},
      {"quorbel.app.never", capture::AppChoice::never, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    startUnknownCallIn(AutoMode::full);
    ASSERT_TRUE(app->capturing());
    EXPECT_FALSE(toasts.current.has_value()) << "full mode shows nothing at a start";
    EXPECT_TRUE(postedIn("quorbel.appQuestion").empty()) << "asked only after 30 s of recording";

    run(35);
    const auto questions = postedIn("quorbel.appQuestion");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].content.title, titled("app.askTitle", "Talk"));
    EXPECT_EQ(questions[0].content.userInfo,
              (platform::NotificationUserInfo{{"app", kUnknown}, {"label", "Talk"}, {"question", "app"}}));
    EXPECT_THAT(actionsOf(center.category("quorbel.appQuestion")), Contains(c.action));

    ASSERT_TRUE(center.respond(questions[0].identifier, c.action));
    run(0.7);
    EXPECT_EQ(choiceOf(kUnknown), c.stored);
    EXPECT_EQ(app->capturing(), c.stillRecording);
    run(0.1);
    EXPECT_EQ(postedIn("quorbel.appUndo").size(), c.confirmations);

    // The next call of the application: recorded without a question when
    // kept, never started when refused.
    holdMicrophone(false);
    run(45);
    EXPECT_FALSE(app->capturing());
    holdMicrophone(true);
    run(40);
    EXPECT_EQ(app->capturing(), c.stillRecording);
    EXPECT_EQ(postedIn("quorbel.appQuestion").size(), 1u) << "a decided application is not asked again";
    const auto all = events();
    const auto* answer = eventWithOp(all, "detect.app_choice");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->at("extra").value("приложение", ""), kUnknown);

    // A fresh application for the next case.
    app.reset();
    choiceStore.set(capture::AppChoice::unasked, kUnknown);
    choiceStore.resetAskCount(kUnknown);
    holdMicrophone(false);
    center.posted.clear();
    ui.clear();
  }
}

// A click on a question's body (a middle click on dunst, a click on GNOME's
// banner) is no answer: the question's choices come up in the question
// toast, and the notice counts as not asked. A click on a confirmation's body
// undoes nothing.
TEST_F(AnswersTest, AClickOnAQuestionsBodyShowsItsChoicesAndCountsAsNotAsked) {
  startUnknownCallIn(AutoMode::full);
  run(35);
  auto questions = postedIn("quorbel.appQuestion");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(choiceStore.asked.get().at(kUnknown), 1);
  ASSERT_TRUE(center.respond(questions[0].identifier, "default"));
  run(0.1);
  EXPECT_FALSE(choiceStore.asked.get().contains(kUnknown)) << "nothing was asked";
  EXPECT_EQ(choiceOf(kUnknown), capture::AppChoice::unasked);
  ASSERT_TRUE(toasts.current.has_value()) << "the choices are shown";
  EXPECT_EQ(toasts.current->view.title, titled("app.askTitle", "Talk"));
  EXPECT_TRUE(ui.questionToastShown());
  ASSERT_TRUE(toasts.press(Loc::string("choice.recordAlways")));
  EXPECT_EQ(choiceOf(kUnknown), capture::AppChoice::record);
  EXPECT_TRUE(app->capturing());

  // The site question the same way; its answer from the toast is stored.
  const std::string site = "meet.example.org";
  answers.siteQuestions().ask(site, {});
  run(0.1);
  questions = postedIn("quorbel.siteQuestion");
  ASSERT_EQ(questions.size(), 1u);
  choiceStore.noteSiteShown(site, call.clock.now());
  ASSERT_TRUE(center.respond(questions[0].identifier, "default"));
  run(0.1);
  EXPECT_EQ(choiceStore.siteShows(site), 0) << "nothing was asked";
  ASSERT_TRUE(toasts.current.has_value());
  EXPECT_EQ(toasts.current->view.title, titled("app.askTitle", site));
  ASSERT_EQ(toasts.current->view.actions.size(), 4u);
  ASSERT_TRUE(toasts.press(Loc::string("choice.never")));
  EXPECT_EQ(choiceStore.siteChoices.get().at(site), capture::AppChoice::never);

  // The confirmation's body: the decision stays.
  run(0.1);
  const auto undo = postedIn("quorbel.siteUndo");
  ASSERT_EQ(undo.size(), 1u);
  toasts.current.reset();
  ASSERT_TRUE(center.respond(undo[0].identifier, "default"));
  run(0.1);
  EXPECT_EQ(choiceStore.siteChoices.get().at(site), capture::AppChoice::never);
  EXPECT_FALSE(toasts.current.has_value());
}

// The application withdraws the questions still on the screen when it quits:
// they count as not asked, and an answer-less notice stays.
TEST_F(AnswersTest, QuestionsStillOpenAtTheQuitAreWithdrawnAndCountAsNotAsked) {
  startUnknownCallIn(AutoMode::full);
  run(35);
  ASSERT_EQ(postedIn("quorbel.appQuestion").size(), 1u);
  EXPECT_EQ(choiceStore.asked.get().at(kUnknown), 1);
  answers.postNotice("Recording saved", "Plain.", {});
  run(0.1);
  center.withdrawAnswerable(0.3);
  EXPECT_FALSE(choiceStore.asked.get().contains(kUnknown));
  EXPECT_EQ(center.withdrawn, std::vector<std::string>{postedIn("quorbel.appQuestion")[0].identifier});
}

TEST_F(AnswersTest, AMeetingNoticeCarriesItsPicksAndAClickLinksTheEvent) {
  server.api().on("GET", "/calendar/match", [](const RecordedRequest& request) {
    ScriptedResponse reply;
    reply.body = request.header("Authorization").rfind("Bearer ", 0) == 0
                     ? R"({"ask_user": true, "candidates": [{"event_id": "ev-1", "title": "Planning"},
                                                          {"event_id": "ev-2", "title": "Retro"}]})"
                     : "{}";
    return reply;
  });
  storeSignIn();
  start();
  holdMicrophone(true);
  run(3);
  ASSERT_TRUE(app->capturing());
  ASSERT_TRUE(settle([this] { return !postedIn("quorbel.meeting.").empty(); }));

  const auto notice = postedIn("quorbel.meeting.").front();
  EXPECT_EQ(notice.content.body, Loc::string("cal.whichMeeting"));
  const std::string file = notice.content.userInfo.at("file");
  EXPECT_EQ(notice.content.categoryIdentifier,
            "quorbel.meeting." + std::filesystem::path(file).stem().string());
  EXPECT_EQ(actionsOf(center.category(notice.content.categoryIdentifier)),
            (std::vector<std::string>{"default", "quorbel.meeting.pick.ev-1", "quorbel.meeting.pick.ev-2",
                                      "quorbel.meeting.not-this"}));
  // Registering the meeting's picks kept every other category.
  EXPECT_NE(center.category("quorbel.appQuestion"), nullptr);
  EXPECT_NE(center.category("quorbel.meeting"), nullptr);
  EXPECT_NE(center.category("quorbel.pickMic"), nullptr);

  ASSERT_TRUE(center.respond(notice.identifier, "quorbel.meeting.pick.ev-2"));
  run(0.1);
  const auto meta = readMeta(call.store.directory() / file);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->eventID, "ev-2");
  EXPECT_EQ(meta->sourceApp, "us.zoom.xos");
  // The answered notice's category goes; the others stay.
  EXPECT_EQ(center.category(notice.content.categoryIdentifier), nullptr);
  EXPECT_NE(center.category("quorbel.appQuestion"), nullptr);
  EXPECT_NE(center.category("quorbel.meeting"), nullptr);
}

}  // namespace
}  // namespace quorbel::test
