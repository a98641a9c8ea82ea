#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "desktop/services/app_settings.h"
#include "desktop/views/apple_pending_view.h"
#include "desktop/views/elided_label.h"
#include "desktop/views/provider_button.h"
#include "desktop/views/toast_view.h"
#include "tests/desktop/services/telemetry_fixture.h"
#include "tests/desktop/views/view_helpers.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {
namespace {

using views::ApplePendingView;
using views::ProviderButton;
using views::ToastAction;
using views::ToastView;

void pressReturn(QWidget* target) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
}

TEST(ToastView, ButtonsTwoToARowEachCallingItsOwnAction) {
  struct Case {
    int actions;
    std::vector<std::size_t> rows;
  };
  const Case cases[] = {{0, {}}, {1, {1}}, {2, {2}}, {3, {2, 1}}, {4, {2, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actions);
    std::vector<int> pressed;
    std::vector<ToastAction> actions;
    for (int i = 0; i < c.actions; ++i) {
      actions.push_back({"Action " + std::to_string(i), [&pressed, i] { pressed.push_back(i); }});
    }
    ToastView toast("Recording", "Zoom", actions, std::nullopt, 360);
    layOut(&toast);
    const auto rows = rowsOf<QPushButton>(&toast);
    std::vector<std::size_t> sizes;
    for (const auto& row : rows) sizes.push_back(row.size());
    EXPECT_EQ(sizes, c.rows);
    int index = 0;
    for (const auto& row : rows) {
      for (auto* button : row) {
        EXPECT_EQ(button->text().toStdString(), "Action " + std::to_string(index++));
        button->click();
      }
    }
    std::vector<int> expected;
    for (int i = 0; i < c.actions; ++i) expected.push_back(i);
    EXPECT_EQ(pressed, expected);
  }
}

TEST(ToastView, WarningIsAThirdTextBlockAndLongTextsGrowOnlyDownwards) {
  const std::string longText(400, 'w');
  ToastView plain("Recording", "Body", {}, std::nullopt, 360);
  ToastView warned("Recording a call with a very long name that does not fit on one line at all",
                   "Body " + std::string(60, 'x') + " words words words words words words",
                   {}, "Tell them they are being recorded", 360);
  layOut(&plain);
  layOut(&warned);
  EXPECT_EQ(plain.findChild<QLabel*>("warn"), nullptr);
  auto* warn = warned.findChild<QLabel*>("warn");
  ASSERT_NE(warn, nullptr);
  EXPECT_GT(warn->y(), warned.findChild<QLabel*>("body")->y());
  EXPECT_EQ(warned.width(), 360);
  EXPECT_EQ(plain.width(), 360);
  EXPECT_GT(warned.height(), plain.height());
  auto* title = warned.findChild<views::ElidedLabel*>("title");
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(title->isElided());
  EXPECT_LE(title->geometry().right(), 360 - ToastView::padding);
}

TEST(ApplePendingView, RelayNoticeErrorLineAndBusyButtons) {
  struct Case {
    bool privateEmail;
    std::string email;
    std::string error;
    bool busy;
    bool relay;
  };
  const Case cases[] = {
      {false, "a@privaterelay.test", "", false, false},
      {true, "", "", false, false},
      {true, "a@privaterelay.test", "", false, true},
      {true, "a@privaterelay.test", "Time ran out.", true, true},
      {false, "", "Sign-in failed: Apple", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email + "|" + c.error);
    int created = 0, declined = 0;
    ApplePendingView view([&] { ++created; }, [&] { ++declined; });
    view.render(ApplePending{"code", c.privateEmail, "verifier"}, c.email, c.busy, c.error);
    layOut(&view);
    EXPECT_EQ(view.relayLabel()->isVisible(), c.relay);
    if (c.relay) {
      EXPECT_EQ(view.relayLabel()->text().toStdString(),
                "Your Quorbel email is a hidden Apple address: " + c.email + ".");
      EXPECT_TRUE(view.relayLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    }
    EXPECT_EQ(view.errorLabel()->isVisible(), !c.error.empty());
    EXPECT_EQ(view.width(), 360);
    // Return presses the create button, and only while it is usable.
    pressReturn(&view);
    pressReturn(view.haveAccountButton());
    view.haveAccountButton()->click();
    EXPECT_EQ(created, c.busy ? 0 : 2);
    EXPECT_EQ(declined, c.busy ? 0 : 1);
  }
}

TEST(ProviderButton, TitlesAndLogoSlotFollowTheProviderWord) {
  struct Case {
    std::string word;
    std::string title;
  };
  const Case cases[] = {{"google", "Continue with Google"},
                        {"apple", "Continue with Apple"},
                        {"microsoft", "Continue with Microsoft"},
                        {"yandex", "yandex"}};
  EXPECT_EQ(views::LoginProviders::order(),
            (std::vector<std::string>{"google", "apple", "microsoft"}));
  for (const auto& c : cases) {
    EXPECT_EQ(views::LoginProviders::titleKey(c.word),
              c.word == "yandex" ? "yandex" : "login." + c.word);
    ProviderButton button(c.word, nullptr);
    button.resize(300, 33);
    EXPECT_EQ(button.text().toStdString(), c.title);
    EXPECT_EQ(button.logoRect().width(), views::LoginMetrics::logoWidth);
    EXPECT_EQ(button.titleRect().left(), 8 + 23 + 6);
    EXPECT_EQ(button.height(), 33);
  }
}

TEST(ProviderButton, DimsWhenDisabledOrPressedAndIgnoresClicksWhileDisabled) {
  int taps = 0;
  ProviderButton button("google", [&] { ++taps; });
  views::EmailSignInButton email;
  for (QAbstractButton* b : {static_cast<QAbstractButton*>(&button),
                             static_cast<QAbstractButton*>(&email)}) {
    const auto opacity = [&] {
      return b == &button ? button.drawOpacity() : email.drawOpacity();
    };
    EXPECT_DOUBLE_EQ(opacity(), 1.0);
    b->setDown(true);
    EXPECT_DOUBLE_EQ(opacity(), 0.75);
    b->setDown(false);
    b->setEnabled(false);
    EXPECT_DOUBLE_EQ(opacity(), 0.5);
  }
  button.click();
  EXPECT_EQ(taps, 0);
  button.setEnabled(true);
  button.click();
  EXPECT_EQ(taps, 1);
}

TEST(ProviderButton, ALongTitleShrinksToFourFifthsThenIsCut) {
  ProviderButton button("microsoft", nullptr);
  const int full = QFontMetrics(button.titleFont()).horizontalAdvance(button.text());
  const int base = button.titleFont().pixelSize();
  // Just too wide: shrinks, not cut.
  button.resize(8 + 23 + 6 + full * 92 / 100 + 8, 33);
  EXPECT_LT(button.titleFont().pixelSize(), base);
  EXPECT_EQ(button.shownTitle(), button.text());
  // Far too wide: the smallest size, cut at the end.
  button.resize(120, 33);
  EXPECT_GE(button.titleFont().pixelSize(), static_cast<int>(base * 0.8));
  EXPECT_TRUE(button.shownTitle().endsWith(QChar(0x2026)));
}

class AppleLogoTest : public TelemetryTest {
 protected:
  void TearDown() override {
    views::ProviderLogos::resetForTesting();
    views::ProviderLogos::configure({}, false);
    TelemetryTest::TearDown();
  }
  int logoWarnings() {
    int n = 0;
    for (auto& e : events()) n += e.payload["tags"].value("op", "") == "auth.apple_logo_missing";
    return n;
  }
  TempDir resources;
};

TEST_F(AppleLogoTest, AMissingLogoIsReportedOnceAndOnlyByTheApplication) {
  struct Case {
    bool application;
    bool present;
    int warnings;
  };
  const Case cases[] = {{true, false, 1}, {false, false, 0}, {true, true, 0}};
  for (const auto& c : cases) {
    startWith({{"GlitchTipDSN", tracker.dsn()}});
    const int before = logoWarnings();
    views::ProviderLogos::resetForTesting();
    const auto folder = resources.path() / (c.present ? "with" : "without");
    std::filesystem::create_directories(folder);
    if (c.present) {
      QPixmap logo(18, 22);
      logo.fill(Qt::black);
      ASSERT_TRUE(logo.save(QString::fromStdString((folder / "AppleLogo.png").string())));
    }
    views::ProviderLogos::configure(folder, c.application);
    for (int i = 0; i < 3; ++i) {
      ProviderButton button("apple", nullptr);
      button.resize(300, 33);
      QPixmap canvas(button.size());
      button.render(&canvas);
    }
    EXPECT_EQ(views::ProviderLogos::apple().has_value(), c.present);
    EXPECT_EQ(logoWarnings() - before, c.warnings);
    Telemetry::stop();
  }
}

}  // namespace
}  // namespace quorbel::test
