#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "desktop/services/app_settings.h"
#include "desktop/services/loc.h"
#include "desktop/views/ax_guide.h"
#include "desktop/views/permissions_section_view.h"
#include "desktop/views/symbol.h"
#include "platform/accessibility/trust_changes.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/manual_loop.h"
#include "tests/desktop/views/view_helpers.h"
#include "tests/desktop/views/view_services.h"

namespace quorbel::test {
namespace {

using views::AXGuide;
using Stage = views::AXGuideModel::Stage;

void settle() { QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// The guide in virtual time. Its own clock stands apart from the loop's, so
// a test can let the watch notice the grant at any moment after the showing.
class AXGuideTest : public ::testing::Test {
 protected:
  void SetUp() override { services.startTelemetry(clock); }
  void TearDown() override {
    guide.reset();
    settle();
    Telemetry::stop();
  }

  std::vector<std::string> ops() {
    Telemetry::flush(10);
    std::vector<std::string> out;
    for (auto& e : services.tracker.itemsOfType("event")) {
      const auto op = e.payload["tags"].value("op", "");
      if (op.rfind("permission.", 0) == 0) out.push_back(op);
    }
    return out;
  }
  // Runs the loop and the guide's clock forward together.
  void advance(double seconds) {
    guideClock.advance(seconds);
    loop.advance(seconds);
  }
  // The user grants the trust; the platform says so.
  void grant() {
    trusted = true;
    platform::accessibilityTrustMayHaveChanged();
  }
  QPushButton* button(const char* name) {
    return guide->panel()->findChild<QPushButton*>(name);
  }

  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  platform::ManualClock guideClock;
  ViewServices services;
  platform::SimSettingsPages pages;
  bool trusted = false;
  int prompts = 0;
  std::unique_ptr<AXGuide> guide = std::make_unique<AXGuide>(AXGuide::Services{
      loop, guideClock, services.defaults, pages,
      [this](bool prompt) {
        prompts += prompt;
        return trusted;
      },
      "Quorbel", QIcon()});
};

TEST_F(AXGuideTest, GrantAfterTwoPointNineSecondsReportsTwoAndClosesThreeSecondsLater) {
  guide->show(true);
  EXPECT_EQ(guide->stage(), Stage::intro);
  advance(2.0);  // no grant yet
  guideClock.advance(0.9);  // the grant is told 2.9 s after the showing
  grant();
  loop.runPending();
  EXPECT_EQ(guide->stage(), Stage::done);  // straight from the introduction
  EXPECT_EQ(pages.opened(), std::vector<std::string>{});
  advance(2.9);
  EXPECT_TRUE(guide->isOpen());
  advance(0.2);
  EXPECT_FALSE(guide->isOpen());
  settle();
  const auto sent = ops();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "permission.ax_granted"), 1);
  for (auto& e : services.eventsWithOp("permission.ax_granted")) {
    EXPECT_EQ(e.payload["extra"]["секунд"], 2);
  }
}

TEST_F(AXGuideTest, ASecondShowRestartsTheCountAndTheFirstCloseDoesNotTouchIt) {
  guide->show(true);
  advance(5.0);
  guide->show(true);
  settle();
  advance(2.0);
  grant();
  loop.runPending();
  EXPECT_EQ(guide->stage(), Stage::done);
  for (auto& e : services.eventsWithOp("permission.ax_granted")) {
    EXPECT_EQ(e.payload["extra"]["секунд"], 2);
  }
  // Shown again while the done guide waits to close: the new one stays.
  guide->show(false);
  advance(3.5);
  EXPECT_TRUE(guide->isOpen());
}

// The guide waits for the platform's word, not on a timer: while it is
// open the loop has nothing to wake for, and a word without the grant
// leaves it waiting.
TEST_F(AXGuideTest, WhileItWaitsNothingWakesAndOnlyAWordWithTheGrantEndsTheWait) {
  guide->show(true);
  advance(60.0);
  EXPECT_EQ(loop.pendingCount(), 0u) << "the open guide keeps a timer";
  platform::accessibilityTrustMayHaveChanged();
  loop.runPending();
  EXPECT_EQ(guide->stage(), Stage::intro);
  trusted = true;
  advance(60.0);
  EXPECT_EQ(guide->stage(), Stage::intro) << "granted, but not told";
  platform::accessibilityTrustMayHaveChanged();
  loop.runPending();
  EXPECT_EQ(guide->stage(), Stage::done);
  advance(3.0);
  ASSERT_FALSE(guide->isOpen());
  platform::accessibilityTrustMayHaveChanged();
  EXPECT_EQ(loop.pendingCount(), 0u) << "a closed guide still follows the trust";
}

TEST_F(AXGuideTest, NotNowRecordsTheAskAndClosesWithoutPromptOrPage) {
  guide->show(true);
  button("later")->click();
  EXPECT_FALSE(guide->isOpen());
  settle();
  EXPECT_EQ(services.defaults.boolFor("axPromptShown"), true);
  EXPECT_EQ(prompts, 0);
  EXPECT_TRUE(pages.opened().empty());
  EXPECT_EQ(ops(), (std::vector<std::string>{"permission.ax_guide", "permission.ax_later"}));
  EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST_F(AXGuideTest, WithoutIntroductionItAsksAtOnceAndItsCloseButtonOnlyHides) {
  guide->show(false);
  EXPECT_EQ(guide->stage(), Stage::steps);
  EXPECT_EQ(services.defaults.boolFor("axPromptShown"), true);
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(pages.opened(), std::vector<std::string>{"privacy:Privacy_Accessibility"});
  EXPECT_EQ(ops(), (std::vector<std::string>{"permission.ax_guide", "permission.ax_enable"}));
  for (auto& e : services.eventsWithOp("permission.ax_guide")) {
    EXPECT_EQ(e.payload["extra"]["этап"], "шаги");
  }
  guide->panel()->close();
  EXPECT_FALSE(guide->panel()->isVisible());
  EXPECT_TRUE(guide->isOpen());
  grant();
  advance(1.0);
  EXPECT_EQ(guide->stage(), Stage::done);
  advance(3.0);
  EXPECT_FALSE(guide->isOpen());
  EXPECT_EQ(services.eventsWithOp("permission.ax_granted").size(), 1u);
}

TEST_F(AXGuideTest, OpenSettingsFromTheIntroductionGrowsThePanelInPlace) {
  guide->show(true);
  const QPoint origin = guide->panel()->pos();
  const int before = guide->panel()->height();
  // Return is the introduction's default action.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  views::AXGuideView* view = nullptr;
  for (auto* w : guide->panel()->findChildren<QWidget*>()) {
    if (auto* v = dynamic_cast<views::AXGuideView*>(w)) view = v;
  }
  ASSERT_NE(view, nullptr);
  QApplication::sendEvent(view, &enter);
  EXPECT_EQ(guide->stage(), Stage::steps);
  EXPECT_EQ(guide->panel()->pos(), origin);
  EXPECT_NE(guide->panel()->height(), before);
  EXPECT_EQ(guide->panel()->width(), views::AXGuideView::viewWidth);
}

// The desktop has one switch for assistive technologies, not a list of
// applications: the steps lead to it, say to restart the browser, and give
// GNOME's command whole, on one line that reads left to right.
TEST_F(AXGuideTest, TheStepsLeadToTheSessionSwitch) {
  guide->show(false);
  std::vector<std::string> texts;
  for (auto* label : visibleChildren<QLabel>(guide->panel())) texts.push_back(label->text().toStdString());
  const std::vector<std::string> want = {
      Loc::string("ax.guideTitle"), "1. " + Loc::string("ax.guideFind"),
      "2. " + Loc::string("ax.guideToggle"), Loc::string("ax.guideSwitch"),
      Loc::string("ax.guideMissing"), Loc::string("ax.guideBrowser"),
      views::AXGuideView::gnomeSwitchCommandLines};
  std::vector<std::string> shown;
  for (const auto& t : texts) {
    if (!t.empty()) shown.push_back(t);
  }
  EXPECT_EQ(shown, want);
  auto* command = guide->panel()->findChild<QLabel*>("command");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->layoutDirection(), Qt::LeftToRight);
  EXPECT_TRUE(command->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(pages.opened(), std::vector<std::string>{"privacy:Privacy_Accessibility"});
}

// The command is too wide for the panel on one line. In every language the
// label shows it on lines of its own, each whole within the label, broken
// only where a backslash continues it; read as a shell reads it, it is the
// command.
TEST_F(AXGuideTest, TheCommandBreaksOnlyBetweenItsWordsInEveryLanguage) {
  for (const auto& [language, table] : Loc::dicts()) {
    SCOPED_TRACE(language);
    AppSettings::shared().setLanguage(language);
    guide->show(false);
    auto* command = guide->panel()->findChild<QLabel*>("command");
    ASSERT_TRUE(command);
    EXPECT_FALSE(command->wordWrap());
    const QFontMetrics metrics(command->font());
    const QStringList lines = command->text().split(u'\n');
    EXPECT_EQ(lines.size(), 3);
    for (const QString& line : lines) {
      EXPECT_LE(metrics.horizontalAdvance(line), command->contentsRect().width()) << line.toStdString();
    }
    QString asRun = command->text();
    asRun.replace(QStringLiteral("\\\n"), QStringLiteral(" "));
    EXPECT_EQ(asRun.simplified().toStdString(), views::AXGuideView::gnomeSwitchCommand);
  }
  AppSettings::shared().setLanguage("");
}

// The permissions section over a model whose answers the test sets.
class PermissionsSectionTest : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  platform::SimAudioWorld world{clock};
  platform::MemoryDefaults defaults;
  platform::SimSettingsPages pages;
  int statusReads = 0;
  std::function<void(int)> pendingStatus;
  Permissions perms{Permissions::Services{
      loop, world, world.micAuthorization(), defaults, pages,
      [this](std::function<void(int)> done) {
        ++statusReads;
        pendingStatus = std::move(done);
      },
      nullptr, [] { return false; }, nullptr, std::nullopt}};
};

TEST_F(PermissionsSectionTest, RowsFollowTheStatesAndTheCheckDisablesItsButton) {
  views::PermissionsSectionView section(perms);
  for (const auto& row : section.rows()) {
    EXPECT_EQ(row.symbol->symbol(), views::Symbol::questionmarkCircle);
    EXPECT_EQ(row.state->text().toStdString(), "checked on the first recording");
  }
  EXPECT_EQ(section.rows()[3].title->text().toStdString(), "Recognise sites in the browser");
  layOut(&section);
  EXPECT_EQ(statusReads, 1);  // showing it reads the states once
  pendingStatus(2);
  loop.runPending();
  EXPECT_EQ(section.rows()[2].state->text().toStdString(), "allowed");
  EXPECT_EQ(section.rows()[2].symbol->symbol(), views::Symbol::checkmarkCircleFill);
  EXPECT_FALSE(section.progress()->isVisible());

  section.checkButton()->click();
  EXPECT_FALSE(section.checkButton()->isEnabled());
  EXPECT_TRUE(section.progress()->isVisible());
  pendingStatus(2);  // the opening refresh
  loop.runPending();
  pendingStatus(2);  // the closing refresh
  loop.runPending();
  EXPECT_TRUE(section.checkButton()->isEnabled());
  EXPECT_FALSE(section.progress()->isVisible());

  // One state changing touches only its own row.
  const auto before = section.rows()[1].state->text();
  world.setMicAuthorization(platform::MicAuthorization::Status::denied);
  perms.refresh();
  EXPECT_EQ(section.rows()[0].symbol->symbol(), views::Symbol::xmarkCircleFill);
  EXPECT_EQ(section.rows()[0].state->text().toStdString(), "not allowed");
  EXPECT_EQ(section.rows()[1].state->text(), before);

  // No notification service on the desktop: the row names what is missing
  // and the hint says what to do; a service that starts takes both away.
  EXPECT_FALSE(section.serviceHint()->isVisibleTo(&section));
  perms.refresh();
  pendingStatus(noNotificationServiceStatus);
  loop.runPending();
  EXPECT_EQ(section.rows()[2].symbol->symbol(), views::Symbol::xmarkCircleFill);
  EXPECT_EQ(section.rows()[2].state->text().toStdString(), "no notification service");
  EXPECT_TRUE(section.serviceHint()->isVisibleTo(&section));
  EXPECT_EQ(section.serviceHint()->text().toStdString(), Loc::string("perm.noNotifierHint"));
  perms.refresh();
  pendingStatus(2);
  loop.runPending();
  EXPECT_EQ(section.rows()[2].state->text().toStdString(), "allowed");
  EXPECT_FALSE(section.serviceHint()->isVisibleTo(&section));
}

}  // namespace
}  // namespace quorbel::test
