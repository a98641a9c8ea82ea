#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "desktop/services/loc.h"
#include "desktop/views/permissions_section_view.h"
#include "desktop/views/settings_view.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/manual_loop.h"
#include "tests/desktop/views/view_helpers.h"
#include "tests/desktop/views/view_services.h"
#include "tests/support/dot_zero_digits.h"

namespace quorbel::test {
namespace {

using views::ChoiceListView;
using views::SettingsView;
using Field = AppSettings::Field;

// The settings window over in-memory settings that count their writes, a
// real choice store, the permissions model on the simulated audio world and
// virtual time.
class SettingsViewTest : public ::testing::Test {
 protected:
  SettingsViewTest() {
    world.addDevice({"usb-mic", "USB Mic", platform::transport::usb, {1}, {}});
    const auto broken = world.addDevice({"lost-mic", "Lost Mic", platform::transport::usb, {1}, {}});
    world.failProperty(broken, platform::selector::deviceUID);
    world.addDevice({"speaker", "Speaker", platform::transport::builtIn, {}, {2}});
  }
  void SetUp() override {
    services.startTelemetry(clock);
    // The shared settings outlive each test: start every one from the same
    // values.
    auto& s = services.settings;
    s.setLanguage("en");
    s.setMicUID("");
    s.setAutoMode(AutoMode::semi);
    s.setDeleteAfterUpload(false);
    s.setShowMenubarIcon(true);
    s.setTelemetryEnabled(true);
    if (!s.launchAtLogin()) s.setLaunchAtLogin(true);
    services.written.clear();
  }
  void TearDown() override {
    view.reset();
    // Forms a language change retired go before the store they observe.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    services.settings.setLanguage("en");
  }
  static bool autostartEntry() {
    return platform::XdgAutostartLoginItem::forCurrentUser().isRegistered();
  }

  void open() {
    if (!view) {
      view = std::make_unique<SettingsView>(SettingsView::Services{
          services.settings, choices, perms, focus, loop, world, bundle,
          [this] { ++deleteAccountOpens; }, [this] { return builtAt; },
          [this] { return catalogue; },
          [](const std::string& id) { return "Label(" + id + ")"; }, hotKeys});
    }
    layOut(view.get());
    loop.runPending();
  }
  int writes() { return services.totalWrites(); }

  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  platform::SimAudioWorld world{clock};
  ViewServices services{true};
  platform::MemoryDefaults ownDefaults;  // choices and grants: per test
  AppChoiceStore choices{ownDefaults, clock};
  platform::SimSettingsPages pages;
  Permissions perms{Permissions::Services{
      loop, world, world.micAuthorization(), ownDefaults, pages,
      [](std::function<void(int)> done) { done(2); }, nullptr, [] { return false; }, nullptr,
      std::nullopt}};
  views::SettingsFocus focus;
  platform::JsonBundleInfo bundle{
      nlohmann::json{{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "57"}}};
  std::optional<std::chrono::system_clock::time_point> builtAt;
  std::optional<std::string> catalogue = std::string("chatgpt.com\nclaude.ai\n\nquorbel.example");
  int deleteAccountOpens = 0;
  std::function<std::optional<platform::HotKeyTriggers>()> hotKeys;
  std::unique_ptr<SettingsView> view;
};

TEST_F(SettingsViewTest, OpeningReopeningAndSwitchingLanguageWriteNothingElse) {
  services.settings.setMicUID("unplugged-mic");
  services.settings.setLanguage("xx");
  const bool entry = autostartEntry();
  services.written.clear();
  open();
  EXPECT_EQ(view->micPicker()->currentIndex(), -1);  // no device has it
  EXPECT_EQ(view->languagePicker()->currentIndex(), 0);
  view->hide();
  open();
  EXPECT_EQ(writes(), 0);

  const int german = view->languagePicker()->findData(QStringLiteral("de"));
  emit view->languagePicker()->activated(german);
  loop.runPending();
  EXPECT_EQ(services.written, (std::map<std::string, int>{{"language", 1}}));
  EXPECT_EQ(autostartEntry(), entry);
  EXPECT_EQ(view->languagePicker()->currentIndex(), german);
  EXPECT_EQ(view->toggle(Field::launchAtLogin)->isChecked(), true);
  EXPECT_EQ(view->micPicker()->itemText(0).toStdString(), Loc::lookup("settings.micAuto", "de"));
  services.settings.setLanguage("en");
}

TEST_F(SettingsViewTest, EachControlWritesItsOwnKeyOnce) {
  open();
  struct Case {
    const char* key;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"autoMode", [&] { view->modeButtons()->button(2)->click(); }},
      {"mic.uid", [&] { emit view->micPicker()->activated(1); }},
      {"deleteAfterUpload", [&] { view->toggle(Field::deleteAfterUpload)->click(); }},
      {"showMenubarIcon", [&] { view->toggle(Field::showMenubarIcon)->click(); }},
      {"launchAtLogin", [&] { view->toggle(Field::launchAtLogin)->click(); }},
      {"telemetryEnabled", [&] { view->toggle(Field::telemetryEnabled)->click(); }},
      {"language", [&] { emit view->languagePicker()->activated(5); }},
  };
  for (const auto& c : cases) {
    services.written.clear();
    c.act();
    loop.runPending();
    EXPECT_EQ(services.written, (std::map<std::string, int>{{c.key, 1}})) << c.key;
  }
  EXPECT_EQ(services.settings.autoMode(), AutoMode::full);
  EXPECT_EQ(services.settings.micUID(), "usb-mic");
  EXPECT_FALSE(services.settings.launchAtLogin());
  EXPECT_FALSE(autostartEntry());
}

TEST_F(SettingsViewTest, MicrophonePickerOffersReadableInputsOnly) {
  open();
  std::vector<std::string> entries;
  for (int i = 0; i < view->micPicker()->count(); ++i) {
    entries.push_back(view->micPicker()->itemText(i).toStdString());
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"Automatic", "USB Mic"}));
  emit view->micPicker()->activated(0);
  EXPECT_EQ(services.settings.micUID(), "");
}

TEST_F(SettingsViewTest, FocusOnTheMicrophoneScrollsToItAfterAFifthOfASecond) {
  open();
  auto* bar = view->scrollArea()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  focus.target.set(views::SettingsFocus::Target::mic);
  loop.advance(0.19);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(focus.target.get().has_value());
  loop.advance(0.02);
  EXPECT_FALSE(focus.target.get().has_value());
  EXPECT_LT(bar->value(), bar->maximum());
  const auto row = view->micRow()->mapTo(view->scrollArea()->viewport(), QPoint(0, 0));
  EXPECT_GE(row.y(), 0);
  EXPECT_LE(row.y() + view->micRow()->height(), view->scrollArea()->viewport()->height());
  // Opening again without a target leaves the position alone.
  bar->setValue(bar->maximum());
  view->hide();
  open();
  loop.advance(1.0);
  EXPECT_EQ(bar->value(), bar->maximum());
}

// "Missing permissions" opens the settings at the first permission that is
// missing, which sits far below the top; with nothing missing, at the
// section itself.
TEST_F(SettingsViewTest, FocusOnAMissingPermissionScrollsToTheFirstMissingRow) {
  struct Case {
    const char* name;
    platform::MicAuthorization::Status mic;
    std::size_t row;  // the first missing row: 0 microphone, 3 accessibility
  };
  const Case cases[] = {{"microphone refused", platform::MicAuthorization::Status::denied, 0},
                        {"only accessibility", platform::MicAuthorization::Status::authorized, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.setMicAuthorization(c.mic);
    open();
    perms.refresh();
    loop.runPending();
    auto* section = view->permissionsSection();
    auto* bar = view->scrollArea()->verticalScrollBar();
    bar->setValue(0);
    QWidget* row = section->rows()[c.row].title;
    ASSERT_EQ(section->firstMissingRow(), row);
    const auto visible = [&] {
      const auto at = row->mapTo(view->scrollArea()->viewport(), QPoint(0, 0));
      return at.y() >= 0 && at.y() + row->height() <= view->scrollArea()->viewport()->height();
    };
    ASSERT_FALSE(visible()) << "the row starts out of view";
    focus.target.set(views::SettingsFocus::Target::missingPermission);
    loop.advance(0.21);
    EXPECT_FALSE(focus.target.get().has_value());
    EXPECT_TRUE(visible());
    view->hide();
  }
}

TEST_F(SettingsViewTest, AGrantShowsAtTheNextTickWhileShownOnly) {
  world.setMicAuthorization(platform::MicAuthorization::Status::denied);
  open();
  auto* section = view->permissionsSection();
  EXPECT_EQ(section->rows()[0].state->text().toStdString(), "not allowed");
  world.setMicAuthorization(platform::MicAuthorization::Status::authorized);
  loop.advance(1.9);
  EXPECT_EQ(section->rows()[0].state->text().toStdString(), "not allowed");
  loop.advance(0.1);
  EXPECT_EQ(section->rows()[0].state->text().toStdString(), "allowed");
  view->hide();
  EXPECT_FALSE(view->refreshing());
  world.setMicAuthorization(platform::MicAuthorization::Status::denied);
  loop.advance(10);
  EXPECT_EQ(section->rows()[0].state->text().toStdString(), "allowed");
}

TEST_F(SettingsViewTest, FooterReadsVersionBuildAndDate) {
  open();
  EXPECT_EQ(view->footer()->text().toStdString(), "Quorbel 2.1 (57)");
  builtAt = std::chrono::system_clock::time_point(std::chrono::seconds(1772668800));
  EXPECT_NE(view->versionText().find("Quorbel 2.1 (57) \u00B7 "), std::string::npos);
  platform::JsonBundleInfo empty{nlohmann::json::object()};
  SettingsView bare(SettingsView::Services{services.settings, choices, perms, focus, loop, world,
                                           empty, nullptr, nullptr, nullptr, nullptr});
  EXPECT_EQ(bare.versionText(), "Quorbel 0 (0)");
  view->deleteAccountButton()->findChild<QWidget*>();
  static_cast<QAbstractButton*>(view->deleteAccountButton())->click();
  EXPECT_EQ(deleteAccountOpens, 1);
  EXPECT_EQ(SettingsView::windowTitle(), "Quorbel Settings");
}

// In every language the footer's date is set off as the status menu's
// version line sets it: a dash beside Arabic-Indic or Persian digits.
TEST_F(SettingsViewTest, TheFootersDateNeverSitsBesideAMiddleDotInDotZeroDigits) {
  builtAt = std::chrono::system_clock::time_point(std::chrono::seconds(1772668800));
  open();
  const QLocale saved;
  // The session's locale is C: the date follows the interface's language.
  QLocale::setDefault(QLocale::c());
  std::set<std::string> dotZeroLanguages;
  for (const auto& [language, table] : Loc::dicts()) {
    SCOPED_TRACE(language);
    services.settings.setLanguage(language);
    const std::string text = view->versionText();
    const auto day = QDateTime::fromSecsSinceEpoch(1772668800).date();
    EXPECT_NE(text.find(QLocale(QString::fromStdString(language)).toString(day, QLocale::ShortFormat).toStdString()),
              std::string::npos)
        << text;
    EXPECT_FALSE(test::middleDotBesideADotZeroDigit(text)) << text;
    const bool dotZero = test::writesDotZeroDigits(text);
    if (dotZero) dotZeroLanguages.insert(language);
    EXPECT_EQ(text.rfind(dotZero ? "Quorbel 2.1 (57) \u2013 " : "Quorbel 2.1 (57) \u00B7 ", 0), 0u) << text;
  }
  QLocale::setDefault(saved);
  EXPECT_TRUE(dotZeroLanguages.count("ar") == 1 && dotZeroLanguages.count("fa") == 1)
      << ::testing::PrintToString(dotZeroLanguages);
}

TEST_F(SettingsViewTest, DecisionListOrderAndHeight) {
  choices.set(AppChoice::record, "com.acme.Beta");
  choices.set(AppChoice::never, "com.acme.TalkApp");
  choices.set(AppChoice::never, "com.acme.zeta");
  choices.set(AppChoice::never, "com.acme.Alpha");
  choices.setSite(AppChoice::record, "claude.ai");  // a built-in host decided: once, as a site
  choices.setSite(AppChoice::never, "meet.example");
  choices.setSite(AppChoice::unasked, "chatgpt.com");  // forgotten: built-in again
  open();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"app", "com.acme.Alpha"}, {"app", "com.acme.TalkApp"}, {"app", "com.acme.zeta"},
      {"app", "com.acme.Beta"},
      {"site", "meet.example"},  {"site", "claude.ai"},    {"builtin", "chatgpt.com"},
      {"builtin", "quorbel.example"}};
  EXPECT_EQ(view->choiceList()->shownRows(), expected);
  EXPECT_EQ(view->choiceList()->listHeight(), 8 * 40);
  const auto rows = ChoiceListView::decisionRows(choices.choices.get());
  EXPECT_EQ(rows[0].second, "do not record");
  EXPECT_EQ(rows[3].second, "record");

  for (int i = 0; i < 5; ++i) choices.set(AppChoice::never, "app" + std::to_string(i));
  EXPECT_EQ(view->choiceList()->shownRows().size(), 13u);
  EXPECT_EQ(view->choiceList()->listHeight(), 400);

  // Application rows read the questions' label above the identifier.
  views::ChoiceListView plain({choices, nullptr, nullptr});
  std::vector<std::string> texts;
  for (auto* label : plain.findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Talkapp"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "com.acme.TalkApp \u00B7 do not record"),
            texts.end());

  catalogue.reset();
  choices.setSite(AppChoice::never, "x.example");
  EXPECT_EQ(view->choiceList()->builtInDenied(), std::vector<std::string>{});
}

TEST_F(SettingsViewTest, ACrossForgetsItsOwnKeyEvenWhenASyncChangeLandsInsideItsClick) {
  choices.set(AppChoice::never, "com.acme.one");
  choices.set(AppChoice::never, "com.acme.two");
  choices.setSite(AppChoice::never, "meet.example");
  open();
  // A change published while the click is being handled rebuilds the list
  // again under the button's feet.
  bool nested = false;
  const int sub = choices.choices.subscribe([&](const AppChoiceStore::Choices&) {
    if (nested) return;
    nested = true;
    choices.setSite(AppChoice::record, "zoom.example");
  });
  QToolButton* cross = nullptr;
  for (auto* b : view->choiceList()->findChildren<QToolButton*>()) {
    if (b->property("choiceKey").toString() == "com.acme.one" && b->isVisibleTo(view.get())) {
      cross = b;
    }
  }
  ASSERT_NE(cross, nullptr);
  cross->click();
  choices.choices.unsubscribe(sub);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QApplication::processEvents();
  const auto& now = choices.choices.get();
  EXPECT_TRUE(!now.count("com.acme.one") || now.at("com.acme.one") == AppChoice::unasked);
  EXPECT_EQ(choices.choices.get().at("com.acme.two"), AppChoice::never);
  std::vector<std::string> keys;
  for (const auto& [kind, key] : view->choiceList()->shownRows()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"com.acme.two", "meet.example", "zoom.example",
                                            "chatgpt.com", "claude.ai", "quorbel.example"}));
  // A built-in host's button records it.
  int clicked = 0;
  for (auto* b : view->choiceList()->findChildren<QAbstractButton*>()) {
    if (b->property("choiceKey").toString() == "claude.ai" && b->isVisibleTo(view.get())) {
      b->click();
      ++clicked;
      break;
    }
  }
  EXPECT_EQ(clicked, 1);
  EXPECT_EQ(choices.siteChoices.get().count("claude.ai"), 1u);
  EXPECT_EQ(view->choiceList()->shownRows()[2],
            (std::pair<std::string, std::string>{"site", "claude.ai"}));
}

// Settings lists the keys that can fire, with the combination the desktop
// reports for each; where none can, it says so in the interface language and
// points at what works instead. The Appearance hint names the key that
// brings the icon back only where that key can fire.
TEST_F(SettingsViewTest, TheHotKeySectionListsOnlyKeysThatCanFire) {
  using Triggers = platform::HotKeyTriggers;
  struct Case {
    const char* name;
    std::function<std::optional<Triggers>()> keys;
    std::map<std::string, std::string> rows;  // letter → combination ("own": ours in the language)
    const char* hint;                         // the Appearance hint's key
    std::string hintKey;                      // the combination it names
  };
  const std::map<std::string, std::string> allOwn{{"R", "own"}, {"P", "own"}, {"M", "own"}, {"I", "own"}};
  const Case cases[] = {
      {"unknown", {}, allOwn, "settings.showIconHint", ""},
      {"nothing registered", [] { return std::nullopt; }, allOwn, "settings.showIconHint", ""},
      {"our own combinations", [] { return Triggers{{1, ""}, {2, ""}, {3, ""}, {5, ""}}; }, allOwn,
       "settings.showIconHint", ""},
      {"the desktop's combinations", [] { return Triggers{{1, "Meta+F9"}, {5, "Ctrl+Alt+I"}}; },
       {{"R", "Meta+F9"}, {"I", "Ctrl+Alt+I"}}, "settings.showIconHintKey", "Ctrl+Alt+I"},
      {"the icon's key unbound", [] { return Triggers{{1, "Ctrl+Alt+R"}}; }, {{"R", "Ctrl+Alt+R"}},
       "settings.showIconHintNoKey", ""},
      {"none can fire", [] { return Triggers{}; }, {}, "settings.showIconHintNoKey", ""},
  };
  for (const char* language : {"en", "ja"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(language) + ": " + c.name);
      services.settings.setLanguage(language);
      view.reset();
      hotKeys = c.keys;
      open();
      for (const char* letter : {"R", "P", "M", "I"}) {
        auto* shown = view->findChild<QLabel*>(QStringLiteral("hotkey-") + letter);
        const auto want = c.rows.find(letter);
        ASSERT_EQ(shown != nullptr, want != c.rows.end()) << letter;
        if (shown == nullptr) continue;
        const std::string combination = want->second == "own"
                                            ? Loc::format(Loc::lookup("hotkey.keys", language), {std::string(letter)})
                                            : want->second;
        EXPECT_EQ(shown->text().toStdString(), combination) << letter;
      }
      auto* none = view->findChild<QLabel*>(QStringLiteral("hotkey-unavailable"));
      ASSERT_EQ(none != nullptr, c.rows.empty());
      if (none != nullptr) {
        EXPECT_EQ(none->text().toStdString(), Loc::lookup("hotkey.unavailable", language));
      }
      auto* hint = view->findChild<QLabel*>(QStringLiteral("show-icon-hint"));
      ASSERT_NE(hint, nullptr);
      const std::string text = Loc::lookup(c.hint, language);
      EXPECT_EQ(hint->text().toStdString(), c.hintKey.empty() ? text : Loc::format(text, {c.hintKey}));
    }
  }
}

// The desktop answers after the window opened, and changes its keys later:
// the window follows at its next look, and only while it is shown.
TEST_F(SettingsViewTest, TheHotKeysFollowTheDesktopsAnswer) {
  std::optional<platform::HotKeyTriggers> desktop = platform::HotKeyTriggers{};
  hotKeys = [&desktop] { return desktop; };
  open();
  const auto listed = [this](const char* letter) -> std::string {
    auto* shown = view->findChild<QLabel*>(QStringLiteral("hotkey-") + letter);
    return shown ? shown->text().toStdString() : "-";
  };
  const auto hint = [this] { return view->findChild<QLabel*>(QStringLiteral("show-icon-hint"))->text().toStdString(); };
  EXPECT_NE(view->findChild<QLabel*>(QStringLiteral("hotkey-unavailable")), nullptr);
  EXPECT_EQ(hint(), Loc::lookup("settings.showIconHintNoKey", "en"));

  desktop = platform::HotKeyTriggers{{1, "Ctrl+Alt+R"}, {5, "Meta+I"}};
  loop.advance(SettingsView::refreshInterval);
  EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("hotkey-unavailable")), nullptr);
  EXPECT_EQ(listed("R"), "Ctrl+Alt+R");
  EXPECT_EQ(listed("P"), "-");
  EXPECT_EQ(listed("I"), "Meta+I");
  EXPECT_EQ(hint(), Loc::format(Loc::lookup("settings.showIconHintKey", "en"), {std::string("Meta+I")}));

  view->hide();
  desktop = platform::HotKeyTriggers{{1, "Ctrl+Alt+R"}};
  loop.advance(10);
  EXPECT_EQ(listed("I"), "Meta+I");
  view->show();
  loop.runPending();
  EXPECT_EQ(listed("I"), "-");
  EXPECT_EQ(hint(), Loc::lookup("settings.showIconHintNoKey", "en"));
  view->hide();
}

}  // namespace
}  // namespace quorbel::test
