// A site question on a private session bus, answered by the notification
// server, all the way to the choice store, the decision core and the
// account's server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QDBusConnection>

#include "desktop/detection/app_choice_store.h"
#include "desktop/detection/choice_sync.h"
#include "desktop/detection/notification_questions.h"
#include "desktop/detection/question_answers.h"
#include "desktop/services/app_settings.h"
#include "desktop/shell/notification_routing.h"
#include "platform/notifications/freedesktop_notifications.h"
#include "platform/runloop/manual_loop.h"
#include "platform/runloop/thread_queue.h"
#include "platform/workspace/login_item.h"
#include "tests/desktop/detection/choice_fixture.h"
#include "tests/desktop/detection/fake_answer_shell.h"
#include "tests/desktop/detection/sync_account.h"
#include "tests/support/fake_notification_server.h"
#include "tests/support/loopback_server.h"

namespace quorbel::test {
namespace {

using nlohmann::json;

class SiteAnswerEndToEnd : public ChoiceTest {
 protected:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "site-answer-test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
    ChoiceTest::SetUp();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
    ASSERT_TRUE(notificationServer.start());
  }

  // Turns the bus and our loop, without moving virtual time.
  bool pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      loop.runPending();
      if (done()) return true;
    }
    return false;
  }

  platform::ManualLoop loop{clock};
  platform::ThreadQueue worker{"site-answer-test"};
  FakeNotificationServer notificationServer;
  LoopbackServer api;
};

TEST_F(SiteAnswerEndToEnd, NeverFromTheNotificationServerReachesTheStoreTheCoreAndTheAccount) {
  const std::string site = "talk.example.org";
  api.on("PUT", "/me/capture-choices", ScriptedResponse{200, R"({"choices":[]})"});

  auto center = platform::makeFreedesktopNotifications(loop);
  NoticeOutlet outlet{*center, true};
  NotificationCategories categories{outlet};
  categories.registerCategories();
  AppQuestion appQuestion{outlet};
  SiteQuestion siteQuestion{outlet};
  AppChoiceStore choiceStore{defaults, clock};
  platform::XdgAutostartLoginItem autostart{dir / "autostart", "/usr/bin/quorbel"};
  AppSettings settings{defaults, autostart};
  FakeAnswerShell shell{choiceStore};
  SimToastPresenter toasts;
  QuestionAnswers answers({loop, shell, choiceStore, settings, appQuestion, siteQuestion, toasts, {}, {}, {}});

  SyncAccount account{loop};
  account.signIn("acct-1");
  ChoiceSync sync({loop, worker, clock, account, choiceStore, defaults,
                   ApiClient(ServerConfig{api.baseUrl(), api.baseUrl(), api.baseUrl(), api.baseUrl()},
                             ServerConfig::session(), ServerConfig::plainSession(), "linux/0.1.0+1", dir.path())});
  sync.start();
  ASSERT_TRUE(loop.runUntil([&] { return api.requestCount() == 1 && !sync.running(); }));

  // The shell's response handler: answers routed by their user info.
  ResponseRoutes routes;
  routes.applySiteAnswer = [&](const std::string& action, const std::string& s,
                               const std::optional<std::string>& undoing) {
    answers.applySiteAnswer(action, s, undoing);
  };
  center->setResponseHandler([&](const platform::NotificationResponse& response) {
    json info = json::object();
    for (const auto& [key, value] : response.userInfo) info[key] = value;
    routeResponse(response.actionIdentifier, info, routes);
  });

  shell.startSiteCall(site);
  ASSERT_TRUE(shell.started);
  std::optional<bool> delivered;
  siteQuestion.ask(site, [&](bool d) { delivered = d; });
  ASSERT_TRUE(pump([&] { return delivered.has_value(); }));
  ASSERT_TRUE(*delivered);
  const auto question = notificationServer.calls().at(0);
  EXPECT_EQ(question.summary, "Recording sound from " + site);
  EXPECT_EQ(question.actions.size(), 8u);
  EXPECT_EQ(question.actions.at(6), "quorbel.site.never");

  notificationServer.invokeAction(notificationServer.lastId(), "quorbel.site.never");
  ASSERT_TRUE(pump([&] { return choiceStore.siteChoices.get().contains(site); }));
  EXPECT_EQ(choiceStore.siteChoices.get().at(site), AppChoice::never);
  EXPECT_EQ(shell.finishes, 1) << "the running recording of that site was stopped";

  // The confirmation goes back over the bus with its undo button.
  ASSERT_TRUE(pump([&] { return notificationServer.calls().size() == 2; }));
  const auto confirmation = notificationServer.calls().at(1);
  EXPECT_EQ(confirmation.summary, "No longer recording " + site);
  EXPECT_EQ(confirmation.actions, (std::vector<std::string>{"quorbel.site.undo", "Undo"}));

  // The core refuses the site from now on.
  shell.startSiteCall(site);
  EXPECT_FALSE(shell.started);

  // And 2 s later the account hears of it.
  loop.advance(1.9);
  EXPECT_EQ(api.requestCount(), 1u);
  loop.advance(0.1);
  ASSERT_TRUE(loop.runUntil([&] { return api.requestCount() == 2 && !sync.running(); }));
  const auto sent = json::parse(api.requestsTo("PUT", "/me/capture-choices").back().body)["choices"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["kind"], "site");
  EXPECT_EQ(sent[0]["key"], site);
  EXPECT_EQ(sent[0]["choice"], "never");
}

}  // namespace
}  // namespace quorbel::test
