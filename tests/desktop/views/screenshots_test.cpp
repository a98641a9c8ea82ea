// Every window drawn offscreen in five languages (Latin, Latin with long
// compounds, right-to-left Arabic, Japanese, Devanagari), written as PNG
// under the build folder for a person to look at, and checked for what a
// person would notice first: cut texts, children outside their window,
// characters no font could draw, and Arabic not mirrored.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include <QAbstractButton>
#include <QCheckBox>
#include <QVBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTextLayout>

#include "desktop/services/loc.h"
#include "desktop/views/apple_pending_view.h"
#include "desktop/views/ax_guide_view.h"
#include "desktop/views/elided_label.h"
#include "desktop/views/login_view.h"
#include "desktop/views/permissions_section_view.h"
#include "desktop/views/provider_button.h"
#include "desktop/views/settings_view.h"
#include "desktop/views/symbol.h"
#include "desktop/views/toast_view.h"
#include "desktop/views/view_text.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "tests/desktop/services_account/account_fixture.h"
#include "tests/desktop/views/view_helpers.h"
#include "tests/desktop/views/view_services.h"

namespace quorbel::test {
namespace {

const char* const kLanguages[] = {"en", "de", "ar", "ja", "hi"};

std::filesystem::path shotFolder() { return std::filesystem::path(QUORBEL_SCREENSHOT_DIR); }

// The text a widget shows, and whether it may be cut by design.
QString shownText(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) {
    return label->textFormat() == Qt::RichText || Qt::mightBeRichText(label->text())
               ? QString()
               : label->text();
  }
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
  return {};
}

// Characters no installed font could draw come out as glyph 0.
bool hasMissingGlyph(const QString& text, const QFont& font) {
  if (text.isEmpty()) return false;
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  for (const auto& run : layout.glyphRuns()) {
    for (auto index : run.glyphIndexes()) {
      if (index == 0) return true;
    }
  }
  return false;
}

bool insideScrolledContent(QWidget* w) {
  for (auto* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (qobject_cast<QScrollArea*>(p)) return true;
  }
  return false;
}

// What is wrong with a laid-out window, one finding a line.
std::vector<std::string> problems(QWidget* window) {
  std::vector<std::string> out;
  const auto name = [](QWidget* w) {
    return std::string(w->metaObject()->className()) + " \"" +
           shownText(w).left(40).toStdString() + "\"";
  };
  for (auto* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window)) continue;
    auto* parent = w->parentWidget();
    // A scroll area's content is as tall as it needs; the area clips it.
    const bool scrolled = parent && qobject_cast<QScrollArea*>(parent->parentWidget()) &&
                          parent == qobject_cast<QScrollArea*>(parent->parentWidget())->viewport();
    if (parent && !scrolled && !parent->rect().adjusted(-1, -1, 1, 1).contains(w->geometry())) {
      out.push_back("outside its parent: " + name(w));
    }
    if (!insideScrolledContent(w)) {
      const QRect inWindow(w->mapTo(window, QPoint(0, 0)), w->size());
      if (!window->rect().adjusted(-1, -1, 1, 1).contains(inWindow)) {
        out.push_back("outside the window: " + name(w));
      }
    }
    const auto text = shownText(w);
    if (hasMissingGlyph(text, w->font())) out.push_back("missing glyph: " + name(w));
    if (auto* label = qobject_cast<QLabel*>(w); label && !text.isEmpty()) {
      if (dynamic_cast<views::ElidedLabel*>(label)) continue;  // cut by design
      const auto margins = label->contentsMargins();
      const int inner = label->width() - margins.left() - margins.right();
      if (label->wordWrap()) {
        if (label->height() < label->heightForWidth(label->width())) {
          out.push_back("wrapped text cut: " + name(w));
        }
      } else if (inner < label->fontMetrics().horizontalAdvance(text)) {
        out.push_back("one-line text cut: " + name(w));
      }
    }
    if (auto* button = qobject_cast<QPushButton*>(w); button && !button->text().isEmpty()) {
      if (dynamic_cast<views::EmailSignInButton*>(button)) continue;
      if (button->width() < button->fontMetrics().horizontalAdvance(button->text()) + 8) {
        out.push_back("button text cut: " + name(w));
      }
    }
  }
  return out;
}

class ScreenshotTest : public AccountFixture {
 protected:
  void SetUp() override {
    services.startTelemetry(clock);
    world.addDevice({"usb-mic", "USB Mic", platform::transport::usb, {1}, {}});
    choices.set(AppChoice::never, "com.acme.TalkApp");
    choices.setSite(AppChoice::record, "meet.example");
    std::filesystem::create_directories(shotFolder());
  }
  void TearDown() override {
    services.settings.setLanguage("en");
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Lays the window out, writes it and checks it.
  void shoot(QWidget* window, const std::string& name, const std::string& language) {
    layOut(window);
    loop.runPending();
    QApplication::processEvents();
    const auto file = shotFolder() / (name + "-" + language + ".png");
    EXPECT_TRUE(window->grab().save(QString::fromStdString(file.string())));
    for (const auto& problem : problems(window)) {
      ADD_FAILURE() << name << " [" << language << "] " << problem;
    }
    EXPECT_EQ(window->layoutDirection() == Qt::RightToLeft, language == "ar") << name;
  }

  ViewServices services{true};
  platform::SimAudioWorld world{clock};
  platform::MemoryDefaults ownDefaults;
  AppChoiceStore choices{ownDefaults, clock};
  platform::SimSettingsPages pages;
  Permissions perms{Permissions::Services{
      loop, world, world.micAuthorization(), ownDefaults, pages,
      [](std::function<void(int)> done) { done(1); }, nullptr, [] { return true; }, nullptr,
      std::nullopt}};
  views::SettingsFocus focus;
  platform::JsonBundleInfo bundle{
      nlohmann::json{{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "57"}}};
};

TEST_F(ScreenshotTest, EveryWindowInFiveLanguages) {
  for (const std::string language : kLanguages) {
    SCOPED_TRACE(language);
    services.settings.setLanguage(language);
    loop.runPending();

    views::LoginView login({*account, services.settings, loop, nullptr, "https://web.test"}, {});
    shoot(&login, "login", language);
    if (language == "ar") {
      // Mirrored: the check box stands at the right of its label.
      auto* box = login.telemetryBox();
      EXPECT_GT(box->mapTo(&login, QPoint(0, 0)).x(), login.width() / 2);
    }

    if (language == "ja") {
      // The signed-in state once, with a long address.
      signedInWith("rt", "someone.with.a.long.address@example-company.example");
      views::LoginView done({*account, services.settings, loop, nullptr, ""}, {});
      shoot(&done, "login-signed-in", language);
      account->logout(false);
      loop.runPending();
    }

    views::ApplePendingView pending({}, {});
    pending.render(ApplePending{"c", true, "v"}, "x7k2@privaterelay.example", false,
                   Loc::string("apple.pendingExpired"));
    shoot(&pending, "apple-pending", language);

    views::ToastView toast(Loc::string("settings.appsTitle"), Loc::string("settings.appsHint"),
                           {{Loc::string("settings.appsRecord"), {}},
                            {Loc::string("settings.appsNever"), {}},
                            {Loc::string("ax.later"), {}}},
                           Loc::string("login.gateNote"), 360);
    shoot(&toast, "toast", language);

    perms.refresh();
    loop.runPending();
    QWidget permshot;
    auto* box = new QVBoxLayout(&permshot);
    box->setContentsMargins(20, 20, 20, 20);
    auto* section = new views::PermissionsSectionView(perms, &permshot);
    box->addWidget(section);
    permshot.setFixedWidth(440);
    views::applyDirection(&permshot);
    shoot(&permshot, "permissions", language);
    const auto& row = section->rows()[0];
    const int symbolX = row.symbol->mapTo(section, QPoint(0, 0)).x();
    const int titleX = row.title->mapTo(section, QPoint(0, 0)).x();
    EXPECT_EQ(symbolX > titleX, language == "ar");

    for (auto stage : {views::AXGuideModel::Stage::intro, views::AXGuideModel::Stage::steps,
                       views::AXGuideModel::Stage::done}) {
      views::AXGuideView guide(std::make_shared<views::AXGuideModel>(stage), "Quorbel", QIcon(),
                               {}, {});
      shoot(&guide, "axguide-" + std::to_string(static_cast<int>(stage)), language);
    }

    views::SettingsView settings({services.settings, choices, perms, focus, loop, world, bundle,
                                  {}, {}, views::ChoiceListView::coreCatalogue, nullptr});
    shoot(&settings, "settings", language);
    // The whole form, as one long picture of its content.
    auto* form = settings.scrollArea()->widget();
    form->grab().save(QString::fromStdString(
        (shotFolder() / ("settings-form-" + language + ".png")).string()));
  }
}

}  // namespace
}  // namespace quorbel::test
