// The questions and their answers against a notification server of our own
// on a private session bus: the buttons and the body click reach the server,
// and what the server reports comes back to the choice store and the
// recording.
#include <chrono>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include "desktop/capture/recordings_store.h"
#include "desktop/detection/app_choice_store.h"
#include "desktop/services/app_settings.h"
#include "desktop/shell/shell_answers.h"
#include "platform/defaults/memory_defaults.h"
#include "platform/notifications/freedesktop_notifications.h"
#include "platform/runloop/manual_loop.h"
#include "platform/workspace/login_item.h"
#include "qt_app.h"
#include "tests/desktop/detection/fake_answer_shell.h"
#include "tests/support/fake_notification_server.h"
#include "tests/support/temp_dir.h"

namespace quorbel {
namespace {

using ::testing::ElementsAre;

class NoLoginItem final : public platform::LoginItem {
 public:
  void registerItem() override {}
  void unregisterItem() override {}
  bool isRegistered() const override { return false; }
};

TEST(AnswersOnTheBus, AQuestionItsAnswerAndAClickOnTheMicrophoneNotice) {
  test::qtApp();
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
  test::FakeNotificationServer server;
  ASSERT_TRUE(server.start());
  platform::ManualClock clock;
  platform::ManualLoop loop(clock);
  auto pump = [&loop](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && !done()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      loop.runPending();
    }
    return done();
  };

  test::TempDir dir;
  platform::MemoryDefaults defaults;
  NoLoginItem loginItem;
  AppSettings settings{defaults, loginItem};
  AppChoiceStore store{defaults, clock};
  RecordingsStore recordings;
  recordings.root = dir / "recordings";
  SimToastPresenter toasts;
  auto center = platform::makeFreedesktopNotifications(loop);
  int micSettings = 0;
  ShellAnswers answers({loop, *center, store, settings, recordings, toasts, {}, [&] { ++micSettings; }});
  answers.registerAtLaunch();
  test::FakeAnswerShell shell(store);
  QuestionAnswers& questions = answers.attach(shell);

  const std::string app = "com.example.talk";
  shell.startAppCall(app);
  questions.postAppQuestion(app, "Talk");
  ASSERT_TRUE(pump([&] { return server.calls().size() == 1; }));
  const auto asked = server.calls()[0];
  EXPECT_THAT(asked.actions, ElementsAre("default", "Quorbel", "quorbel.app.recordOnce", testing::_,
                                         "quorbel.app.keep", testing::_, "quorbel.app.skipOnce", testing::_,
                                         "quorbel.app.never", testing::_));
  const auto questionId = server.lastId();

  server.invokeAction(questionId, "quorbel.app.never");
  ASSERT_TRUE(pump([&] { return store.choices.get().contains(app); }));
  EXPECT_EQ(store.choices.get().at(app), AppChoice::never);
  EXPECT_EQ(shell.finishes, 1) << "the recording of the refused application ends";
  ASSERT_TRUE(pump([&] { return server.calls().size() == 2; })) << "the confirmation";
  EXPECT_THAT(server.calls()[1].actions, ElementsAre("default", "Quorbel", "quorbel.app.undo", testing::_));

  answers.postNotice("No microphone", "Pick one in the settings.", {{"pickMic", "1"}});
  ASSERT_TRUE(pump([&] { return server.calls().size() == 3; }));
  EXPECT_THAT(server.calls()[2].actions, ElementsAre("default", "Quorbel"));
  server.invokeAction(server.lastId(), "default");
  EXPECT_TRUE(pump([&] { return micSettings == 1; })) << "a click on the notice opens the settings";
}

}  // namespace
}  // namespace quorbel
