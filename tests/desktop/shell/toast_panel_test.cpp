// The toast panel on the desktop (offscreen): the question answers place it,
// its buttons answer, and a button that hides it from its own click is safe.
#include <filesystem>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QScreen>

#include "desktop/detection/question_answers.h"
#include "desktop/services/app_settings.h"
#include "desktop/services/loc.h"
#include "desktop/shell/qt_toast_presenter.h"
#include "platform/defaults/memory_defaults.h"
#include "platform/notifications/sim_user_notifications.h"
#include "platform/runloop/manual_loop.h"
#include "platform/workspace/login_item.h"
#include "qt_app.h"
#include "tests/desktop/detection/fake_answer_shell.h"

namespace quorbel {
namespace {

class NoLoginItem final : public platform::LoginItem {
 public:
  void registerItem() override {}
  void unregisterItem() override {}
  bool isRegistered() const override { return false; }
};

QPushButton* button(QWidget* panel, const std::string& label) {
  for (auto* b : panel->findChildren<QPushButton*>()) {
    if (b->text().toStdString() == label) return b;
  }
  return nullptr;
}

class ToastPanel : public ::testing::Test {
 protected:
  ToastPanel() { test::qtApp(); }

  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  platform::MemoryDefaults defaults;
  NoLoginItem loginItem;
  AppSettings settings{defaults, loginItem};
  AppChoiceStore store{defaults, clock};
  platform::SimUserNotifications center{loop};
  NoticeOutlet outlet{center, true};
  AppQuestion appQuestion{outlet};
  SiteQuestion siteQuestion{outlet};
  test::FakeAnswerShell shell{store};
  QtToastPresenter presenter;
  QuestionAnswers answers{{loop, shell, store, settings, appQuestion, siteQuestion, presenter,
                           [](const std::filesystem::path&) {}, {}, {}}};
};

TEST_F(ToastPanel, TheQuestionSitsAtTheTopRightAboveEverythingAndItsButtonsAnswer) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  shell.startAppCall("com.example.talk");
  answers.showAppQuestionToast("com.example.talk", "Talk");
  QWidget* panel = presenter.panel();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(panel->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(panel->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
  const QRect placed = panel->geometry();
  EXPECT_EQ(placed.width(), 360);
  EXPECT_EQ(placed.right() + 1, screen.right() + 1 - 20) << "20 in from the right edge";
  EXPECT_EQ(placed.top(), screen.top() + 20) << "20 below the top";
  EXPECT_GT(placed.height(), 100) << "title, body, warning and two rows of buttons";
  EXPECT_GE(placed.height(), panel->minimumSizeHint().height()) << "nothing is cut off";

  // How it looks on the screen, for a person to check.
  const auto folder = std::filesystem::path(QUORBEL_PIXEL_DIR);
  std::filesystem::create_directories(folder);
  QImage desk(screen.size(), QImage::Format_ARGB32);
  desk.fill(QColor(70, 110, 140));
  {
    QPainter p(&desk);
    p.drawPixmap(placed.topLeft() - screen.topLeft(), panel->grab());
  }
  EXPECT_TRUE(desk.save(QString::fromStdString((folder / "toast_on_screen.png").string())));

  // "Never" hides the panel from inside its own click and stores the answer.
  QPushButton* never = button(panel, Loc::string("choice.never"));
  ASSERT_NE(never, nullptr);
  never->click();
  EXPECT_EQ(presenter.panel(), nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(store.choices.get().at("com.example.talk"), AppChoice::never);
  EXPECT_FALSE(answers.questionToastShown());
}

TEST_F(ToastPanel, ANewToastReplacesTheOldOneAndTheTimerTakesItAway) {
  answers.showToast("us.zoom.xos");
  QPointer<QWidget> first = presenter.panel();
  ASSERT_FALSE(first.isNull());
  answers.showAppQuestionToast("com.example.talk", "Talk");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull()) << "one panel at a time";
  ASSERT_NE(presenter.panel(), nullptr);
  loop.advance(QuestionAnswers::kQuestionToastSecs);
  EXPECT_EQ(presenter.panel(), nullptr);
  EXPECT_FALSE(answers.toastShown());
}

}  // namespace
}  // namespace quorbel
