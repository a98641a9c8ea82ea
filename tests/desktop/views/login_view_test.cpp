#include <gtest/gtest.h>

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "desktop/views/apple_pending_view.h"
#include "desktop/views/login_view.h"
#include "desktop/views/provider_button.h"
#include "tests/desktop/services_account/account_fixture.h"
#include "tests/desktop/views/view_helpers.h"
#include "tests/desktop/views/view_services.h"

namespace quorbel::test {
namespace {

using views::LoginView;
using State = LoginView::State;

// The login view on a real account, against the loopback auth server and a
// simulated browser, with telemetry going to the loopback tracker.
class LoginViewTest : public AccountFixture {
 protected:
  void SetUp() override {
    services.startTelemetry(clock);
    makeView();
  }
  void TearDown() override {
    view.reset();
    Telemetry::stop();
  }
  void makeView() {
    view = std::make_unique<LoginView>(
        LoginView::Services{*account, services.settings, loop,
                            [this](const std::string& a) { opened.push_back(a); },
                            "https://web.test/login?mode=register"},
        [this] { ++closes; });
    layOut(view.get());
  }
  void type(const std::string& email, const std::string& password) {
    view->emailField()->setText(QString::fromStdString(email));
    view->passwordField()->setText(QString::fromStdString(password));
  }
  bool runUntilIdle() {
    return loop.runUntil([&] { return !view->busy(); });
  }
  static void pressReturn(QWidget* target) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
  }
  std::vector<TrackerItem> failures() { return services.eventsWithOp("auth.login_failed"); }

  ViewServices services;
  std::unique_ptr<LoginView> view;
  std::vector<std::string> opened;
  int closes = 0;
};

TEST_F(LoginViewTest, SignInButtonNeedsBothFieldsFilled) {
  struct Case {
    std::string email, password;
    bool enabled;
  };
  const Case cases[] = {{"", "", false},       {"me@x.test", "", false}, {"", "pw", false},
                        {" ", " ", true},      {"me@x.test", "pw", true}};
  for (const auto& c : cases) {
    type(c.email, c.password);
    EXPECT_EQ(view->signInButton()->isEnabled(), c.enabled) << c.email << "|" << c.password;
  }
}

TEST_F(LoginViewTest, ASignInRunsOnceHoweverOftenItIsAskedAndReturnSubmitsNothing) {
  server.on("POST", "/auth/login", json({{"access_token", "a"}, {"refresh_token", "r"}}));
  server.hold("POST", "/auth/login");
  type("me@x.test", "secret-pw");
  pressReturn(view->emailField());
  pressReturn(view->passwordField());
  loop.runPending();
  EXPECT_EQ(server.requestCount(), 0u);
  view->signInButton()->click();
  view->signInButton()->click();
  EXPECT_TRUE(view->busy());
  EXPECT_FALSE(view->signInButton()->isEnabled());
  EXPECT_EQ(view->signInButton()->text().toStdString(), "Signing in…");
  for (auto* b : view->providerButtons()) EXPECT_FALSE(b->isEnabled());
  EXPECT_TRUE(view->emailField()->isEnabled());
  EXPECT_TRUE(view->telemetryBox()->isEnabled());
  ASSERT_TRUE(runUntilHeld(1));
  server.releaseHeld();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(server.requestsTo("POST", "/auth/login").size(), 1u);
}

TEST_F(LoginViewTest, SuccessShowsTheAddressEmptiesThePasswordAndReportsOnce) {
  server.on("POST", "/auth/login", json({{"access_token", "a"}, {"refresh_token", "r"}}));
  type("me@x.test", "secret-pw");
  view->signInButton()->click();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(view->state(), State::signedIn);
  EXPECT_TRUE(view->successEmail()->isVisible());
  EXPECT_EQ(view->successEmail()->text().toStdString(), "me@x.test");
  EXPECT_TRUE(view->passwordField()->text().isEmpty());
  EXPECT_EQ(view->emailField()->text().toStdString(), "me@x.test");
  EXPECT_EQ(services.eventsWithOp("auth.login_ok").size(), 1u);
  EXPECT_TRUE(failures().empty());
  EXPECT_EQ(services.tracker.allBodies().find("secret-pw"), std::string::npos);
}

TEST_F(LoginViewTest, ARefusalShowsTheReplyKeepsThePasswordAndNeverReportsIt) {
  // The server echoes the password back; the user sees the reply, the error
  // tracker never sees the password.
  server.on("POST", "/auth/login",
            ScriptedResponse{401, R"({"error":"wrong password secret-pw"})"});
  type("me@x.test", "secret-pw");
  view->signInButton()->click();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(view->state(), State::form);
  EXPECT_EQ(view->errorText(), R"(HTTP 401: {"error":"wrong password secret-pw"})");
  EXPECT_EQ(view->passwordField()->text().toStdString(), "secret-pw");
  EXPECT_TRUE(view->signInButton()->isEnabled());
  const auto reports = failures();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].payload["extra"]["показали_юзеру"].get<std::string>().find("HTTP 401"),
            std::string::npos);
  EXPECT_EQ(services.tracker.allBodies().find("secret-pw"), std::string::npos);
  EXPECT_TRUE(services.eventsWithOp("auth.login_ok").empty());

  // The error line goes as soon as the next attempt starts.
  server.hold("POST", "/auth/login");
  view->signInButton()->click();
  EXPECT_TRUE(view->errorText().empty());
  ASSERT_TRUE(runUntilHeld(1));
  server.releaseHeld();
  ASSERT_TRUE(runUntilIdle());
}

TEST_F(LoginViewTest, ProviderSignInEmptiesThePasswordToo) {
  server.on("POST", "/auth/oauth/exchange", json({{"access_token", "a"}, {"refresh_token", "r"}}));
  server.on("GET", "/auth/me", json({{"email", "g@x.test"}}));
  type("me@x.test", "typed-but-unused");
  view->providerButtons()[0]->click();
  ASSERT_EQ(web.opened().size(), 1u);
  ASSERT_TRUE(web.deliverCallback("quorbel://auth?code=one-time-code"));
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(view->state(), State::signedIn);
  EXPECT_TRUE(view->passwordField()->text().isEmpty());
  EXPECT_EQ(services.eventsWithOp("auth.login_ok").size(), 1u);
  EXPECT_EQ(services.tracker.allBodies().find("one-time-code"), std::string::npos);
}

TEST_F(LoginViewTest, ClosingTheWindowCancelsAWaitingProviderSignInQuietly) {
  view->providerButtons()[2]->click();
  EXPECT_TRUE(view->busy());
  ASSERT_EQ(web.opened().size(), 1u);
  view->close();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(view->errorText().empty());
  for (auto* b : view->providerButtons()) EXPECT_TRUE(b->isEnabled());
  EXPECT_TRUE(failures().empty());
}

TEST_F(LoginViewTest, ApplePendingChoiceShowsTheRelayNoticeAndDeclineReturnsToTheForm) {
  server.on("POST", "/auth/oauth/apple/pending/info", json({{"email", "relay@apple.test"}}));
  server.on("POST", "/auth/oauth/apple/pending/cancel", ScriptedResponse{200, ""});
  view->providerButtons()[1]->click();
  ASSERT_TRUE(web.deliverCallback("quorbel://auth?apple_pending=pend-1&private_email=1"));
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(view->state(), State::choice);
  EXPECT_TRUE(view->choiceView()->isVisible());
  ASSERT_TRUE(loop.runUntil([&] { return view->choiceView()->relayLabel()->isVisible(); }));
  EXPECT_EQ(view->choiceView()->relayLabel()->text().toStdString(),
            "Your Quorbel email is a hidden Apple address: relay@apple.test.");
  EXPECT_EQ(server.requestsTo("POST", "/auth/oauth/apple/pending/info").size(), 1u);
  EXPECT_TRUE(services.eventsWithOp("auth.login_ok").empty());

  view->choiceView()->haveAccountButton()->click();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(view->state(), State::form);
  EXPECT_TRUE(view->errorText().empty());
  EXPECT_EQ(view->noticeText(),
            "Sign in the way you did before. You can connect Apple in your web account: "
            "Settings, Security.");
  EXPECT_TRUE(failures().empty());
}

TEST_F(LoginViewTest, CreatingTheAccountFromTheChoiceSignsInAndReportsOnce) {
  server.on("POST", "/auth/oauth/apple/pending/info", json({{"email", "relay@apple.test"}}));
  server.on("POST", "/auth/oauth/apple/pending/create",
            json({{"access_token", "a"}, {"refresh_token", "r"}}));
  server.on("GET", "/auth/me", json({{"email", "relay@apple.test"}}));
  view->providerButtons()[1]->click();
  ASSERT_TRUE(web.deliverCallback("quorbel://auth?apple_pending=pend-9"));
  ASSERT_TRUE(runUntilIdle());
  ASSERT_EQ(view->state(), State::choice);
  view->choiceView()->createButton()->click();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(view->state(), State::signedIn);
  EXPECT_EQ(services.eventsWithOp("auth.login_ok").size(), 1u);
  EXPECT_EQ(LoginView::windowTitle(), "Quorbel \u00B7 Sign in to account");
}

TEST_F(LoginViewTest, AStaleEmailLoadIsDroppedAndFailuresNeverCarryTheVerifier) {
  // The first load fails only after its sign-up was replaced by another.
  server.on("POST", "/auth/oauth/apple/pending/info", ScriptedResponse{404, ""});
  server.hold("POST", "/auth/oauth/apple/pending/info");
  view->providerButtons()[1]->click();
  ASSERT_TRUE(web.deliverCallback("quorbel://auth?apple_pending=pend-1"));
  ASSERT_TRUE(runUntilHeld(1));
  const auto verifier = account->applePending.get()->verifier;
  account->abandonApplePending();
  server.releaseHeld();
  loop.runUntil([&] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(view->state(), State::form);
  EXPECT_TRUE(view->errorText().empty());
  EXPECT_TRUE(failures().empty());
  EXPECT_EQ(services.tracker.allBodies().find(verifier), std::string::npos);
}

TEST_F(LoginViewTest, CrashReportBoxWritesOnlyWhenClicked) {
  services.written.clear();
  view->telemetryBox()->click();
  EXPECT_FALSE(services.settings.telemetryEnabled());
  EXPECT_EQ(services.written["telemetryEnabled"], 1);
  services.settings.setTelemetryEnabled(true);
  loop.runPending();
  EXPECT_TRUE(view->telemetryBox()->isChecked());
  EXPECT_EQ(services.written["telemetryEnabled"], 2);
  services.settings.setTelemetryEnabled(false);
  Telemetry::stop();
}

TEST_F(LoginViewTest, RegisterLinkOpensTheSignUpPage) {
  emit view->registerLink()->linkActivated("register");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://web.test/login?mode=register"}));
}

}  // namespace
}  // namespace quorbel::test
