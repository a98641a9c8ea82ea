// Every window drawn offscreen in eight languages (Latin, Latin with long
// compounds, right-to-left Arabic, Persian and Hebrew, Japanese, Devanagari,
// Chinese), written as PNG under the build folder for a person to look at,
// and checked for what a person would notice first: cut texts, children
// outside their window, characters no font could draw, right-to-left not
// mirrored, and text that reads against the interface's direction.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include <QAbstractButton>
#include <QCheckBox>
#include <QVBoxLayout>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QPainter>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QTextLayout>

#include "desktop/diagnostics/screenshots.h"
#include "desktop/services/loc.h"
#include "desktop/shell/tray_windows.h"
#include "desktop/views/app_icon.h"
#include "desktop/views/apple_pending_view.h"
#include "desktop/views/ax_guide_view.h"
#include "desktop/views/elided_label.h"
#include "desktop/views/login_header.h"
#include "desktop/views/login_view.h"
#include "desktop/views/permissions_section_view.h"
#include "desktop/views/provider_button.h"
#include "desktop/views/settings_view.h"
#include "desktop/views/symbol.h"
#include "desktop/views/toast_view.h"
#include "desktop/views/view_text.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/workspace/activation_policy.h"
#include "tests/desktop/services_account/account_fixture.h"
#include "tests/desktop/views/view_helpers.h"
#include "tests/desktop/views/view_services.h"

namespace quorbel::test {
namespace {

const char* const kLanguages[] = {"en", "de", "ar", "fa", "he", "ja", "hi", "zh"};

bool rtl(const std::string& language) { return language == "ar" || language == "fa" || language == "he"; }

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
      // A label lays its paragraph out in its text's own first direction.
      if (text.isRightToLeft() != (label->layoutDirection() == Qt::RightToLeft)) {
        out.push_back("reads against the interface: " + name(w));
      }
      const auto margins = label->contentsMargins();
      const int inner = label->width() - margins.left() - margins.right();
      if (label->wordWrap()) {
        if (label->height() < label->heightForWidth(label->width())) {
          out.push_back("wrapped text cut: " + name(w));
        }
        // Taller than its text by half a line or more: a blank line under a
        // short step of the guide.
        const bool guide = dynamic_cast<views::AXGuideView*>(window) != nullptr;
        if (guide && label->height() >= label->heightForWidth(label->width()) +
                                            label->fontMetrics().lineSpacing() / 2 + 2) {
          out.push_back("blank space around wrapped text: " + name(w));
        }
      } else {
        // A label that never wraps may still hold several lines of its own.
        int widest = 0;
        for (const auto& line : text.split('\n')) {
          widest = std::max(widest, label->fontMetrics().horizontalAdvance(line));
        }
        if (inner < widest) out.push_back("one-line text cut: " + name(w));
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
    EXPECT_EQ(window->layoutDirection() == Qt::RightToLeft, rtl(language)) << name;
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
  // The same desktop with no audio server answering.
  Permissions noServer{Permissions::Services{
      loop, world, world.micAuthorization(), ownDefaults, pages,
      [](std::function<void(int)> done) { done(2); }, nullptr, [] { return true; }, nullptr,
      std::nullopt, [] { return false; }}};
  // The same desktop before its accessibility bus has come up.
  Permissions noBus{Permissions::Services{
      loop, world, world.micAuthorization(), ownDefaults, pages,
      [](std::function<void(int)> done) { done(2); }, nullptr, [] { return false; }, nullptr,
      std::nullopt, [] { return true; }, [] { return false; }}};
  views::SettingsFocus focus;
  platform::JsonBundleInfo bundle{
      nlohmann::json{{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "57"}}};
};

TEST_F(ScreenshotTest, EveryWindowInEightLanguages) {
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
    EXPECT_EQ(symbolX > titleX, rtl(language));
    {
      // The mode draws the same view whole: as tall as laid out in a
      // window, its last hint and the padding under it inside the picture.
      std::ostringstream out, err;
      diagnostics::DiagnosticContext ctx;
      ctx.out = &out;
      ctx.err = &err;
      const auto file = shotFolder() / ("permshot-" + language + ".png");
      EXPECT_EQ(diagnostics::runPermShot(ctx, perms, [this](double s) { loop.advance(s); }, file), 0);
      QImage picture;
      ASSERT_TRUE(picture.load(QString::fromStdString(file.string()), "PNG"));
      EXPECT_EQ(picture.width(), 440);
      EXPECT_EQ(picture.height(), permshot.height());
      QLabel* last = visibleChildren<QLabel>(section).back();
      EXPECT_EQ(last->text(), views::loc("settings.axStale"));
      EXPECT_LE(last->mapTo(&permshot, QPoint(0, last->height())).y() + 20, picture.height());
    }

    {
      // No audio server: both audio rows say so, and the hint says why.
      noServer.refresh();
      loop.runPending();
      QWidget shot;
      auto* column = new QVBoxLayout(&shot);
      column->setContentsMargins(20, 20, 20, 20);
      auto* view = new views::PermissionsSectionView(noServer, &shot);
      column->addWidget(view);
      shot.setFixedWidth(440);
      views::applyDirection(&shot);
      shoot(&shot, "permissions-no-audio-server", language);
      for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(view->rows()[i].state->text(), views::loc("perm.noAudioServer")) << i;
      }
      EXPECT_EQ(view->rows()[2].state->text(), views::loc("perm.granted"));
      EXPECT_TRUE(view->audioHint()->isVisibleTo(view));
      EXPECT_EQ(view->audioHint()->text(), views::loc("audio.noServerBody"));
      EXPECT_FALSE(section->audioHint()->isVisibleTo(section)) << "hidden while a server answers";
    }

    {
      // No accessibility bus yet: its row says so, and the hint what is
      // missing meanwhile.
      noBus.refresh();
      loop.runPending();
      QWidget shot;
      auto* column = new QVBoxLayout(&shot);
      column->setContentsMargins(20, 20, 20, 20);
      auto* view = new views::PermissionsSectionView(noBus, &shot);
      column->addWidget(view);
      shot.setFixedWidth(440);
      views::applyDirection(&shot);
      shoot(&shot, "permissions-no-accessibility-bus", language);
      EXPECT_EQ(view->rows()[3].state->text(), views::loc("perm.noA11yBus"));
      EXPECT_TRUE(view->busHint()->isVisibleTo(view));
      EXPECT_EQ(view->busHint()->text(), views::loc("perm.noA11yBusHint"));
      EXPECT_FALSE(view->audioHint()->isVisibleTo(view));
      EXPECT_FALSE(section->busHint()->isVisibleTo(section)) << "hidden while the bus is there";
    }

    for (auto stage : {views::AXGuideModel::Stage::intro, views::AXGuideModel::Stage::steps,
                       views::AXGuideModel::Stage::done}) {
      views::AXGuideView guide(std::make_shared<views::AXGuideModel>(stage), "Quorbel",
                               views::AppIcon::icon(), {}, {});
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

// One long key must not push the decision list past the window: long names
// are cut (identifiers in the middle, hosts at the start), whole in their
// tool tip, and every row keeps its button in view, in either direction.
// The sign-in window as the tray opens it: once the no-browser line shows
// under the form, the window grows to hold it, and the wave stays above the
// product's name instead of being pressed onto it.
TEST_F(ScreenshotTest, TheSignInWindowGrowsForTheNoBrowserLine) {
  for (const std::string language : {"en", "ar"}) {
    SCOPED_TRACE(language);
    services.settings.setLanguage(language);
    loop.runPending();
    platform::ActivationPolicyState policy;
    TrayWindows windows(policy, {[this] {
                                   return std::make_unique<views::LoginView>(
                                       views::LoginView::Services{*account, services.settings, loop, nullptr,
                                                                  "https://web.test"},
                                       [] {});
                                 },
                                 {}, {}, {}});
    windows.openLogin();
    QWidget* window = windows.loginWindow();
    ASSERT_NE(window, nullptr);
    QApplication::processEvents();
    const int before = window->height();

    web.setRefuseStart(true);
    auto* login = window->findChild<views::LoginView*>();
    ASSERT_NE(login, nullptr);
    login->providerButtons().front()->click();
    loop.runPending();
    QApplication::processEvents();
    web.setRefuseStart(false);
    auto* error = login->findChild<QLabel*>(QStringLiteral("error"));
    ASSERT_NE(error, nullptr);
    ASSERT_TRUE(error->isVisibleTo(window));
    ASSERT_FALSE(error->text().isEmpty());

    const auto file = shotFolder() / ("login-no-browser-" + language + ".png");
    EXPECT_TRUE(window->grab().save(QString::fromStdString(file.string())));
    EXPECT_GT(window->height(), before) << "the window grows for the line";
    // The mark is no QObject of its own kind: found by its C++ type.
    QWidget* mark = nullptr;
    for (auto* w : window->findChildren<QWidget*>()) {
      if (dynamic_cast<views::WaveMarkView*>(w) != nullptr) mark = w;
    }
    ASSERT_NE(mark, nullptr);
    QLabel* title = nullptr;
    for (auto* label : window->findChildren<QLabel*>()) {
      if (label->isVisibleTo(window) && label->text().contains(QStringLiteral("Quorbel"))) title = label;
    }
    ASSERT_NE(title, nullptr);
    const QRect markAt(mark->mapTo(window, QPoint(0, 0)), mark->size());
    const QRect titleAt(title->mapTo(window, QPoint(0, 0)), title->size());
    EXPECT_LE(markAt.bottom(), titleAt.top()) << "the wave stays above the name";
    EXPECT_GE(title->height(), title->sizeHint().height()) << "the name is not squeezed";
    for (const auto& problem : problems(window)) ADD_FAILURE() << problem;
    window->close();
  }
}

TEST_F(ScreenshotTest, TheDecisionListHoldsAnyKey) {
  const std::string longApp = "com.example-enterprise-collaboration.desktop.MeetingsCallsClients.beta";
  const std::string longHost = "team-standup-and-quarterly-planning.euwest-2.meetings.corp.example.com";
  ASSERT_EQ(longApp.size(), 70u);
  ASSERT_EQ(longHost.size(), 70u);
  choices.set(AppChoice::never, longApp);
  choices.setSite(AppChoice::record, longHost);
  for (const std::string language : kLanguages) {
    SCOPED_TRACE(language);
    services.settings.setLanguage(language);
    loop.runPending();
    views::SettingsView settings({services.settings, choices, perms, focus, loop, world, bundle,
                                  {}, {}, views::ChoiceListView::coreCatalogue, nullptr});
    layOut(&settings);
    loop.runPending();
    QApplication::processEvents();
    auto* list = settings.choiceList();
    list->grab().save(QString::fromStdString((shotFolder() / ("decisions-" + language + ".png")).string()));
    auto* area = list->findChild<QScrollArea*>();
    ASSERT_TRUE(area);
    QWidget* viewport = area->viewport();
    EXPECT_LE(area->widget()->width(), viewport->width());
    int buttons = 0;
    for (auto* button : list->findChildren<QAbstractButton*>()) {
      if (!button->isVisibleTo(list) || !button->property("choiceKey").isValid()) continue;
      ++buttons;
      const QRect inViewport(button->mapTo(viewport, QPoint(0, 0)), button->size());
      if (inViewport.bottom() > viewport->height()) continue;  // scrolled below
      EXPECT_TRUE(viewport->rect().contains(inViewport))
          << button->property("choiceKey").toString().toStdString();
    }
    EXPECT_EQ(buttons, static_cast<int>(list->shownRows().size()));
    int cut = 0;
    for (auto* key : list->findChildren<views::ElidedLabel*>("key")) {
      EXPECT_EQ(key->toolTip(), key->text());
      if (key->text().toStdString() != longHost) continue;
      // A host keeps its registered end.
      ++cut;
      EXPECT_TRUE(key->isElided());
      EXPECT_TRUE(key->shownText().contains(QStringLiteral("example.com")));
      EXPECT_FALSE(key->shownText().contains(QStringLiteral("team-standup")));
      auto* forget = key->parentWidget()->findChild<QAbstractButton*>();
      ASSERT_TRUE(forget);
      EXPECT_EQ(forget->x() < key->x(), rtl(language));
    }
    EXPECT_EQ(cut, 1);
    for (auto* line : list->findChildren<views::ElidedLabel*>()) {
      if (line->text().startsWith(QString::fromStdString(longApp))) {
        EXPECT_TRUE(line->isElided());
        EXPECT_EQ(line->toolTip(), line->text());
        // An identifier keeps both ends: its start and the decision.
        EXPECT_TRUE(line->shownText().contains(QStringLiteral("com.example")));
        EXPECT_TRUE(line->shownText().contains(views::qs(Loc::string("settings.appsNever"))));
      }
    }
  }
}

// The icon the desktop finds by name is the one the application draws: the
// installed SVG, rendered by Qt's own SVG renderer, matches the drawn image
// within anti-aliasing, at the sizes a panel and a launcher ask for.
TEST(AppIconTest, TheInstalledPictureIsTheDrawnOne) {
  std::filesystem::create_directories(shotFolder());
  QSvgRenderer renderer(QByteArray::fromStdString(views::AppIcon::svg()));
  ASSERT_TRUE(renderer.isValid());
  EXPECT_EQ(renderer.defaultSize(), QSize(views::AppIcon::designSize, views::AppIcon::designSize));
  for (int size : {24, 64, 256}) {
    SCOPED_TRACE(size);
    QImage rendered(size, size, QImage::Format_ARGB32_Premultiplied);
    rendered.fill(Qt::transparent);
    {
      QPainter p(&rendered);
      renderer.render(&p);
    }
    const QImage drawn = views::AppIcon::image(size);
    rendered.save(QString::fromStdString((shotFolder() / ("app-icon-svg-" + std::to_string(size) + ".png")).string()));
    drawn.save(QString::fromStdString((shotFolder() / ("app-icon-" + std::to_string(size) + ".png")).string()));
    int apart = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const QColor a = rendered.pixelColor(x, y);
        const QColor b = drawn.pixelColor(x, y);
        const int d = std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                                std::abs(a.blue() - b.blue()), std::abs(a.alpha() - b.alpha())});
        if (d > 48) ++apart;
      }
    }
    EXPECT_LT(apart, size * size / 100);
  }
  // The mark itself: transparent around a blue square, the line white.
  const QImage icon = views::AppIcon::image(256);
  EXPECT_EQ(icon.pixelColor(2, 2).alpha(), 0);
  const QColor inside = icon.pixelColor(40, 40);
  EXPECT_EQ(inside.alpha(), 255);
  EXPECT_GT(inside.blue(), 180);
  EXPECT_LT(inside.red(), 90);
  int white = 0;
  for (int x = 40; x < 216; ++x) {
    for (int y = 90; y < 170; ++y) {
      const QColor c = icon.pixelColor(x, y);
      if (c.red() > 240 && c.green() > 240 && c.blue() > 240) ++white;
    }
  }
  EXPECT_GT(white, 176 * 10);
  EXPECT_EQ(views::AppIcon::icon().availableSizes().size(), 8);
}

}  // namespace
}  // namespace quorbel::test
