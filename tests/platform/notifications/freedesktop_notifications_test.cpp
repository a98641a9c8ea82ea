#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>

#include "platform/notifications/freedesktop_notifications.h"
#include "platform/runloop/manual_loop.h"
#include "platform/workspace/install_layout.h"
#include "tests/support/fake_notification_server.h"

namespace quorbel::platform {
namespace {

using test::FakeNotificationServer;

void ensureApplication() {
  static int argc = 1;
  static char name[] = "notifications-test";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

// Both loops turn until `done` holds: the bus answers on Qt's, results
// reach ours.
bool pump(ManualLoop& loop, const std::function<bool()>& done,
          std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    loop.runPending();
    if (done()) return true;
  }
  return false;
}

const NotificationCategory kQuestion{"quorbel.siteQuestion",
                                     {{"quorbel.site.recordOnce", "Record now", 0},
                                      {"quorbel.site.never", "Never", NotificationAction::destructive}}};

class FreedesktopNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUORBEL_EXPECT_NO_BUS") != nullptr) GTEST_SKIP() << "runs on a private bus";
    ensureApplication();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
    ASSERT_TRUE(server.start());
    makeCenter();
  }

  void makeCenter() {
    center = makeFreedesktopNotifications(loop);
    center->setResponseHandler([this](const NotificationResponse& r) { responses.push_back(r); });
    center->setCategories({kQuestion});
  }

  // Posts and waits for the outcome: no value when it never came.
  std::optional<std::optional<std::string>> post(NotificationRequest request) {
    std::optional<std::optional<std::string>> outcome;
    center->add(std::move(request), [&](std::optional<std::string> error) { outcome = error; });
    pump(loop, [&] { return outcome.has_value(); }, std::chrono::seconds(30));
    return outcome;
  }

  static NotificationRequest question(const std::string& id = "REQ-1") {
    return {id, {"Recording sound from meet.example", "Is this a call?", "quorbel.siteQuestion",
                 {{"site", "meet.example"}}}};
  }

  // Lets whatever the bus still holds arrive.
  void settle() { pump(loop, [] { return false; }, std::chrono::milliseconds(150)); }

  ManualClock clock;
  ManualLoop loop{clock};
  FakeNotificationServer server;
  std::unique_ptr<UserNotifications> center;
  std::vector<NotificationResponse> responses;
};

TEST_F(FreedesktopNotificationsTest, AServerOnTheBusMeansAuthorisedWithAlerts) {
  std::optional<bool> granted;
  std::optional<NotificationSettings> settings;
  center->requestAuthorization(NotificationOption::alert | NotificationOption::sound,
                               [&](bool g, std::optional<std::string> error) {
                                 EXPECT_FALSE(error);
                                 granted = g;
                               });
  center->notificationSettings([&](NotificationSettings s) { settings = s; });
  ASSERT_TRUE(pump(loop, [&] { return granted && settings; }));
  EXPECT_TRUE(*granted);
  EXPECT_EQ(*settings, (NotificationSettings{NotificationAuthorizationStatus::authorized,
                                             NotificationSetting::enabled}));
}

TEST_F(FreedesktopNotificationsTest, NotifyCarriesTheCategoryActionsAndAnEscapedBodyWhenMarkupIsRead) {
  struct Case {
    std::vector<std::string> capabilities;
    std::string category;
    std::string body;
    std::string sentBody;
    std::vector<std::string> actions;
  };
  const std::vector<std::string> questionActions{"quorbel.site.recordOnce", "Record now",
                                                 "quorbel.site.never", "Never"};
  const std::vector<Case> cases{
      {{"actions", "body", "body-markup"}, "quorbel.siteQuestion", "a<b> & c", "a&lt;b&gt; &amp; c",
       questionActions},
      {{"actions", "body"}, "quorbel.siteQuestion", "a<b> & c", "a<b> & c", questionActions},
      {{"actions", "body"}, "", "plain", "plain", {}},                 // no category: no buttons
      {{"actions", "body"}, "quorbel.unknown", "plain", "plain", {}},  // not registered: none
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    server.setCapabilities(c.capabilities);
    auto request = question("REQ-" + std::to_string(i));
    request.content.categoryIdentifier = c.category;
    request.content.body = c.body;
    const auto outcome = post(request);
    ASSERT_TRUE(outcome.has_value()) << i;
    EXPECT_FALSE(outcome->has_value()) << i;
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), i + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call.appName, "Quorbel");
    EXPECT_EQ(call.replacesId, 0u);
    EXPECT_EQ(call.icon, "quorbel");
    EXPECT_EQ(call.summary, "Recording sound from meet.example");
    EXPECT_EQ(call.body, c.sentBody) << i;
    EXPECT_EQ(call.actions, c.actions) << i;
    EXPECT_EQ(call.expireTimeout, -1);
    EXPECT_EQ(call.textHints.count("desktop-entry"), 1u) << i;
    EXPECT_EQ(call.textHints.count("desktop-entry") ? call.textHints.at("desktop-entry") : "", kApplicationId)
        << "the menu entry's name, without .desktop";
  }
}

TEST_F(FreedesktopNotificationsTest, AnActionOfTheServerBecomesAResponseWithTheUserInfo) {
  ASSERT_TRUE(post(question("REQ-A")).has_value());
  server.invokeAction(server.lastId(), "quorbel.site.never");
  ASSERT_TRUE(pump(loop, [&] { return !responses.empty(); }));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0], (NotificationResponse{"quorbel.site.never", "REQ-A", {{"site", "meet.example"}}}));

  // Clicks that reach us before the close does (a double click, a server
  // that keeps the notice up meanwhile) answer nothing more.
  server.invokeAction(server.lastId(), "quorbel.site.never");
  server.invokeAction(server.lastId(), "quorbel.site.recordOnce");
  settle();
  EXPECT_EQ(responses.size(), 1u);
  EXPECT_EQ(server.closeCalls(), (std::vector<std::uint32_t>{server.lastId()}));
}

TEST_F(FreedesktopNotificationsTest, ActionsFromStrangersForeignIdsAndUnsentKeysAreIgnored) {
  ASSERT_TRUE(post(question("REQ-A")).has_value());
  const auto id = server.lastId();
  const QString us = QDBusConnection::sessionBus().baseService();

  FakeNotificationServer::sendAsStranger(id, "quorbel.site.never");      // broadcast
  FakeNotificationServer::sendAsStranger(id, "quorbel.site.never", us);  // straight to us
  server.invokeAction(id + 100, "quorbel.site.never");                   // not ours
  server.invokeAction(id, "default");                                    // never sent
  server.invokeAction(id, "quorbel.app.never");                          // another category's
  settle();
  EXPECT_TRUE(responses.empty());

  // The same path still works for the real thing.
  server.invokeAction(id, "quorbel.site.recordOnce");
  ASSERT_TRUE(pump(loop, [&] { return !responses.empty(); }));
  settle();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].actionIdentifier, "quorbel.site.recordOnce");
}

TEST_F(FreedesktopNotificationsTest, ClosedNotificationsAndAReplacedServerForgetTheirIds) {
  ASSERT_TRUE(post(question("REQ-A")).has_value());
  const auto closed = server.lastId();
  server.close(closed);
  settle();
  server.invokeAction(closed, "quorbel.site.never");
  settle();
  EXPECT_TRUE(responses.empty());

  ASSERT_TRUE(post(question("REQ-B")).has_value());
  const auto before = server.lastId();
  // Another server takes the name; its ids are its own.
  FakeNotificationServer next;
  server.stop();
  ASSERT_TRUE(next.start());
  settle();
  next.invokeAction(before, "quorbel.site.never");
  settle();
  EXPECT_TRUE(responses.empty());
}

// The server's reason for closing tells who took a question away: the user
// closing it leaves it unanswered; a server expiring it on its own (though
// asked to keep it) takes it from a user who never saw an answer to it, so it
// is posted once more, and only a second expiry leaves it unanswered.
TEST_F(FreedesktopNotificationsTest, AQuestionTheServerLetsExpireIsPostedOnceMoreAndOneTheUserClosesIsNot) {
  center->setCategories({NotificationCategory{kQuestion.identifier, kQuestion.actions,
                                              NotificationCategory::customDismissAction}});
  ASSERT_TRUE(post(question("REQ-U")).has_value());
  server.close(server.lastId(), 2);
  ASSERT_TRUE(pump(loop, [&] { return responses.size() == 1; }));
  EXPECT_EQ(responses[0].actionIdentifier, "dismiss");
  EXPECT_EQ(responses[0].requestIdentifier, "REQ-U");
  settle();
  EXPECT_EQ(server.calls().size(), 1u) << "closed by its user: not put back";

  responses.clear();
  ASSERT_TRUE(post(question("REQ-E")).has_value());
  server.close(server.lastId(), 1);
  ASSERT_TRUE(pump(loop, [&] { return server.calls().size() == 3; })) << "expired: posted once more";
  EXPECT_EQ(server.calls()[2].summary, server.calls()[1].summary);
  EXPECT_EQ(server.calls()[2].actions, server.calls()[1].actions);
  EXPECT_EQ(server.calls()[2].expireTimeout, 0);
  settle();
  EXPECT_TRUE(responses.empty()) << "still asked";
  // The question posted again is the same question: its answer counts.
  const auto again = server.lastId();
  server.close(again, 1);
  ASSERT_TRUE(pump(loop, [&] { return responses.size() == 1; }));
  EXPECT_EQ(responses[0].actionIdentifier, "dismiss");
  EXPECT_EQ(responses[0].requestIdentifier, "REQ-E");
  EXPECT_EQ(responses[0].userInfo, (NotificationUserInfo{{"site", "meet.example"}}));
  settle();
  EXPECT_EQ(server.calls().size(), 3u) << "expired twice: left to the next time";

  // A notice without answers is no question: it expires as it likes.
  responses.clear();
  ASSERT_TRUE(post({"REQ-N", {"Saved", "A plain notice.", "", {}}}).has_value());
  server.close(server.lastId(), 1);
  settle();
  EXPECT_EQ(server.calls().size(), 4u);
  EXPECT_TRUE(responses.empty());
}

// At the quit, whatever still offers an answer is closed, and the questions
// among them are reported unanswered before the call returns.
TEST_F(FreedesktopNotificationsTest, WithdrawingClosesWhatOffersAnAnswerAndReportsTheQuestions) {
  center->setCategories({NotificationCategory{kQuestion.identifier, kQuestion.actions,
                                              NotificationCategory::customDismissAction},
                         NotificationCategory{"quorbel.appUndo", {{"quorbel.app.undo", "Undo", 0}}, 0}});
  ASSERT_TRUE(post(question("REQ-Q")).has_value());
  const auto asked = server.lastId();
  ASSERT_TRUE(post({"REQ-D", {"Stopped", "Undo?", "quorbel.appUndo", {{"app", "x"}}}}).has_value());
  const auto undo = server.lastId();
  ASSERT_TRUE(post({"REQ-N", {"Saved", "A plain notice.", "", {}}}).has_value());
  ASSERT_TRUE(post(question("REQ-A")).has_value());
  const auto answered = server.lastId();
  server.invokeAction(answered, "quorbel.site.never");
  ASSERT_TRUE(pump(loop, [&] { return responses.size() == 1; }));
  responses.clear();

  const auto started = std::chrono::steady_clock::now();
  center->withdrawAnswerable(0.5);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_EQ(responses.size(), 1u) << "told before the call returns";
  EXPECT_EQ(responses[0].actionIdentifier, "dismiss");
  EXPECT_EQ(responses[0].requestIdentifier, "REQ-Q");
  // This fake server answers on this thread's loop, so it hears the calls
  // once the loop turns again.
  settle();
  auto closes = server.closeCalls();
  std::sort(closes.begin(), closes.end());
  // The answered question was closed when it was answered.
  EXPECT_EQ(closes, (std::vector<std::uint32_t>{asked, undo, answered}));
  // Nothing that comes after is anyone's answer.
  server.invokeAction(asked, "quorbel.site.never");
  settle();
  EXPECT_EQ(responses.size(), 1u);
}

// A question whose id is still on the way when the application quits would
// stay on the screen after it, and count as asked: it goes away unanswered at
// once, and is closed as soon as its id comes, within the quit's deadline or
// after it.
TEST_F(FreedesktopNotificationsTest, AQuestionWhoseIdIsOnTheWayAtTheQuitIsClosedOnceItComes) {
  center->setCategories({NotificationCategory{kQuestion.identifier, kQuestion.actions,
                                              NotificationCategory::customDismissAction}});
  struct Case {
    const char* label;
    bool idBeforeTheDeadline;
  };
  for (const Case& c : {Case{"the id comes while the quit waits", true}, Case{"the id comes later", false}}) {
    SCOPED_TRACE(c.label);
    responses.clear();
    const auto closedBefore = server.closeCalls().size();
    server.holdNotifyAnswers();
    const auto calls = server.calls().size();
    center->add(question("REQ-W"), {});
    ASSERT_TRUE(pump(loop, [&] { return server.calls().size() == calls + 1; })) << "Notify reached the server";
    const auto id = server.lastId();
    if (c.idBeforeTheDeadline) server.releaseNotifyAnswers();

    const auto started = std::chrono::steady_clock::now();
    center->withdrawAnswerable(c.idBeforeTheDeadline ? 0.5 : 0.05);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_EQ(responses.size(), 1u) << "told before the call returns";
    EXPECT_EQ(responses[0].actionIdentifier, "dismiss");
    EXPECT_EQ(responses[0].requestIdentifier, "REQ-W");

    if (c.idBeforeTheDeadline) {
      // The program is gone right after the quit: the close went out before.
      center.reset();
    } else {
      server.releaseNotifyAnswers();
    }
    ASSERT_TRUE(pump(loop, [&] { return server.closeCalls().size() == closedBefore + 1; }))
        << "closed once its id came";
    EXPECT_EQ(server.closeCalls().back(), id);
    if (center) {
      server.invokeAction(id, "quorbel.site.never");
      settle();
      EXPECT_EQ(responses.size(), 1u) << "told once; its answer is nobody's";
    }
    makeCenter();
    center->setCategories({NotificationCategory{kQuestion.identifier, kQuestion.actions,
                                                NotificationCategory::customDismissAction}});
  }
}

// The ids belong to the server that gave them. One that left just before the
// quit (a logout stops the desktop's services) is asked nothing, and neither
// is a server that took the name meanwhile: the bus would hand the call to
// the newcomer, or start one where it can.
TEST_F(FreedesktopNotificationsTest, TheQuitClosesOnlyWithTheServerThatGaveTheIds) {
  ASSERT_TRUE(post(question("REQ-Q")).has_value());
  settle();
  FakeNotificationServer next;
  server.stop();
  ASSERT_TRUE(next.start());
  // Withdrawn before the change of owner reached this side.
  center->withdrawAnswerable(0.3);
  settle();
  EXPECT_TRUE(next.closeCalls().empty());
}

TEST_F(FreedesktopNotificationsTest, AFailingOrVanishingServerFailsThePostAndNothingIsKept) {
  server.failNotifyWith("org.freedesktop.Notifications.Error.Refused");
  auto outcome = post(question("REQ-F"));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());

  server.failNotifyWith("");
  server.vanishOnNotify();
  outcome = post(question("REQ-G"));
  ASSERT_TRUE(outcome.has_value()) << "a server gone mid-call still ends the post";
  EXPECT_TRUE(outcome->has_value());
}

TEST_F(FreedesktopNotificationsTest, WithoutAServerNothingIsPostedAndAuthorisationIsRefused) {
  server.stop();
  settle();
  std::optional<bool> granted;
  std::optional<NotificationSettings> settings;
  center->requestAuthorization(6, [&](bool g, std::optional<std::string>) { granted = g; });
  center->notificationSettings([&](NotificationSettings s) { settings = s; });
  ASSERT_TRUE(pump(loop, [&] { return granted && settings; }));
  EXPECT_FALSE(*granted);
  EXPECT_EQ(settings->authorizationStatus, NotificationAuthorizationStatus::denied);
  EXPECT_EQ(settings->alertSetting, NotificationSetting::disabled);
  EXPECT_FALSE(settings->serviceAvailable);
  const auto outcome = post(question());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
}

TEST(FreedesktopWithoutBus, EverythingAnswersNo) {
  if (std::getenv("QUORBEL_EXPECT_NO_BUS") == nullptr) GTEST_SKIP() << "needs a dead bus";
  ensureApplication();
  ManualClock clock;
  ManualLoop loop{clock};
  auto center = makeFreedesktopNotifications(loop);
  std::optional<bool> granted;
  std::optional<NotificationSettings> settings;
  std::optional<std::optional<std::string>> added;
  center->requestAuthorization(6, [&](bool g, std::optional<std::string>) { granted = g; });
  center->notificationSettings([&](NotificationSettings s) { settings = s; });
  center->add({"REQ", {"t", "b", "", {}}}, [&](std::optional<std::string> e) { added = e; });
  ASSERT_TRUE(pump(loop, [&] { return granted && settings && added; }));
  EXPECT_FALSE(*granted);
  EXPECT_EQ(settings->alertSetting, NotificationSetting::disabled);
  EXPECT_FALSE(settings->serviceAvailable);
  EXPECT_TRUE(added->has_value());
}

}  // namespace
}  // namespace quorbel::platform
