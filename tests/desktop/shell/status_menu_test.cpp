#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QDateTime>
#include <QIcon>
#include <QImage>
#include <QLocale>
#include <QMenu>
#include <QTextLayout>
#include <QTime>

#include "desktop/capture/sidecar_file.h"
#include "desktop/services/app_settings.h"
#include "desktop/services/loc.h"
#include "desktop/shell/notification_routing.h"
#include "desktop/shell/status_menu.h"
#include "desktop/shell/status_queue.h"
#include "platform/notifications/sim_user_notifications.h"
#include "platform/runloop/manual_loop.h"
#include "platform/statusitem/sim_status_item.h"
#include "platform/statusitem/status_symbols.h"
#include "qt_app.h"
#include "tests/support/dot_zero_digits.h"
#include "tests/support/temp_dir.h"

namespace quorbel {
namespace {

using std::filesystem::path;
namespace fs = std::filesystem;

std::string t(const std::string& key, const std::vector<Loc::Arg>& args = {}) {
  return Loc::format(Loc::string(key), args);
}

std::vector<path> files(const std::string& prefix, int n) {
  std::vector<path> list;
  for (int i = 0; i < n; ++i) list.push_back(prefix + std::to_string(i) + ".m4a");
  return list;
}

TEST(StatusQueue, HeadlineFirstMatchWins) {
  struct Case {
    int waiting, refused;
    bool sending, loggedIn;
    QueueHeadline expected;
  } cases[] = {
      {5, 2, true, true, {t("menu.sendingOf", {std::int64_t{1}, std::int64_t{5}}), "arrow.up.circle"}},
      {0, 3, true, true, {t("menu.queueRefused", {std::int64_t{3}}), "exclamationmark.triangle"}},
      {2, 1, false, true, {t("menu.queuePending", {std::int64_t{2}}), "clock"}},
      {3, 0, false, false, {t("menu.queueWaitingLogin", {std::int64_t{3}}), "clock"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.title);
    EXPECT_EQ(queueHeadline(c.waiting, c.refused, c.sending, c.loggedIn), c.expected);
  }
}

TEST(StatusQueue, OrderShowsLatestRefusalsFirstAndAtMostEightRows) {
  auto order = [](int waiting, int refused) {
    const auto r = queueOrder(files("w", waiting), files("r", refused));
    std::vector<std::string> names;
    for (const auto& row : r.rows) names.push_back(row.url.stem().string());
    names.push_back("+" + std::to_string(r.more));
    return names;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(order(10, 0), (V{"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "+2"}));
  EXPECT_EQ(order(2, 6), (V{"r5", "r4", "r3", "r2", "w0", "w1", "+2"}));
  EXPECT_EQ(order(0, 10), (V{"r9", "r8", "r7", "r6", "r5", "r4", "r3", "r2", "+2"}));
  EXPECT_EQ(order(0, 0), (V{"+0"}));
  EXPECT_EQ(order(6, 1), (V{"r0", "w0", "w1", "w2", "w3", "w4", "w5", "+0"}));
}

TEST(StatusQueue, ResendRowFollowsTheLadderAndSaturates) {
  const std::int64_t now = 1'800'000'000;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t nextAt, now;
    bool locked;
    ResendRowText expected;
  } cases[] = {
      {now + 3600, now, true, {t("menu.resendLocked", {std::int64_t{60}}), false}},
      {now + 3601, now, true, {t("menu.resendNow"), true}},
      {now + 61, now, false, {t("menu.resendWait", {std::int64_t{2}}), false}},
      {now + 60, now, false, {t("menu.resendWait", {std::int64_t{1}}), false}},
      {now + 1, now, false, {t("menu.resendWait", {std::int64_t{1}}), false}},
      {now, now, false, {t("menu.resendNow"), true}},
      {0, now, false, {t("menu.resendNow"), true}},
      // Damaged sidecars: no overflow, no trap.
      {max, -now, true, {t("menu.resendNow"), true}},
      {min, now, false, {t("menu.resendNow"), true}},
      {-5, max, false, {t("menu.resendNow"), true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nextAt);
    EXPECT_EQ(resendRow({c.nextAt, c.locked}, c.now), c.expected);
  }
}

TEST(StatusQueue, ResendStateReadsTheSidecarOrFallsBack) {
  test::TempDir dir;
  const path rec = dir.path() / "rec.m4a";
  std::ofstream(rec) << "x";
  EXPECT_EQ(readResendState(rec).nextAt, 0);
  auto write = [&](nlohmann::json upload) {
    RecordingMeta meta;
    meta.name = "Call";
    meta.upload = std::move(upload);
    ASSERT_TRUE(writeMeta(meta, rec));
  };
  write({{"size", 1}, {"manualNextAt", 1234}, {"manualLocked", true}});
  EXPECT_EQ(readResendState(rec).nextAt, 1234);
  EXPECT_TRUE(readResendState(rec).locked);
  write({{"size", 1}, {"manualNextAt", 18446744073709551615ull}});
  EXPECT_EQ(readResendState(rec).nextAt, std::numeric_limits<std::int64_t>::max());
  write({{"size", 1}, {"manualNextAt", std::numeric_limits<std::int64_t>::min()}});
  EXPECT_EQ(readResendState(rec).nextAt, std::numeric_limits<std::int64_t>::min());
  write({{"size", 1}, {"manualNextAt", -1e300}});  // not an integer: no ladder
  EXPECT_EQ(readResendState(rec).nextAt, 0);
  write({{"manualNextAt", 99}});  // no size: not a journal record
  EXPECT_EQ(readResendState(rec).nextAt, 0);
}

TEST(StatusQueue, ToolTipRule) {
  EXPECT_EQ(statusToolTip(true, 3, 0, false), t("menu.login"));
  EXPECT_EQ(statusToolTip(false, 0, 0, true), "");
  EXPECT_EQ(statusToolTip(false, 0, 2, true), t("menu.queueRefused", {std::int64_t{2}}));
}

TEST(StatusQueue, MenuTextsExistInEveryLanguage) {
  const char* keys[] = {"menu.loggedInAs", "menu.accountConnected", "menu.logout", "menu.login",
                        "menu.recordAll", "menu.stop", "menu.pauseHK", "menu.resumeHK",
                        "menu.autoRecord", "menu.allSent", "menu.sendingOf", "menu.queueRefused",
                        "menu.queuePending", "menu.queueWaitingLogin", "menu.andMore",
                        "menu.resendNow", "menu.resendWait", "menu.resendLocked",
                        "menu.brokenRecordings", "menu.permissions", "menu.settings",
                        "menu.openAccount", "menu.showFolder", "menu.quit", "menu.edit",
                        "menu.undo", "menu.redo", "menu.cut", "menu.copy", "menu.paste",
                        "menu.selectAll", "record.untitled", "menu.noAudioServer",
                        "audio.noServerTitle", "audio.noServerBody"};
  ASSERT_EQ(Loc::dicts().size(), 22u);
  for (const auto& [language, table] : Loc::dicts()) {
    for (const char* key : keys) {
      SCOPED_TRACE(language + " " + key);
      const std::string text = Loc::lookup(key, language);
      EXPECT_NE(text, key);
      // Filled with plausible arguments, no placeholder may be left over.
      const std::string filled = Loc::format(text, {std::string("x"), std::int64_t{2}, std::int64_t{3}});
      EXPECT_EQ(filled.find('%'), std::string::npos) << filled;
    }
  }
}

// Where a locale writes Arabic-Indic or Persian digits, whose zero is a
// dot, no middle dot stands beside a number: it would read as one more digit.
bool middleDotBesideADigit(const QString& text) { return test::middleDotBesideADotZeroDigit(text.toStdString()); }

TEST(StatusQueue, NoMiddleDotBeforeATimeInLanguagesWrittenWithDotZeroDigits) {
  int checked = 0;
  for (const auto& [language, table] : Loc::dicts()) {
    const QLocale locale(QString::fromStdString(language));
    if (!test::dotZeroDigit(locale.zeroDigit().front())) continue;
    SCOPED_TRACE(language);
    ++checked;
    const std::string time = locale.toString(QTime(11, 18), QLocale::ShortFormat).toStdString();
    EXPECT_FALSE(middleDotBesideADigit(QString::fromStdString(
        Loc::format(Loc::lookup("menu.allSent", language), {time}))));
  }
  EXPECT_EQ(checked, 2);  // Arabic and Persian
}

// The menu's pictures are kept between rebuilds, but a change of icon theme
// shows the new theme's pictures, and a picture the new theme lacks.
TEST(StatusSymbols, APictureFollowsTheIconThemeInUse) {
  test::qtApp();
  const test::TempDir themes;
  auto makeTheme = [&](const std::string& name, std::optional<QColor> warning) {
    fs::create_directories(themes / name / "16x16" / "status");
    test::writeFile(themes / name / "index.theme", "[Icon Theme]\nName=" + name +
                                                       "\nDirectories=16x16/status\n\n"
                                                       "[16x16/status]\nSize=16\nType=Fixed\n");
    if (!warning) return;
    QImage picture(16, 16, QImage::Format_ARGB32);
    picture.fill(*warning);
    const fs::path file = themes / name / "16x16" / "status" / "dialog-warning.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(file.string())));
  };
  makeTheme("red", QColor(Qt::red));
  makeTheme("blue", QColor(Qt::blue));
  makeTheme("bare", std::nullopt);
  const QStringList searchPaths = QIcon::themeSearchPaths();
  const QString themeName = QIcon::themeName();
  QIcon::setThemeSearchPaths({QString::fromStdString(themes.path().string())});
  auto colour = [] {
    const QIcon icon = platform::symbolImage("exclamationmark.triangle");
    return icon.isNull() ? QColor() : QColor(icon.pixmap(16).toImage().pixel(8, 8));
  };
  QIcon::setThemeName("red");
  EXPECT_EQ(colour(), QColor(Qt::red));
  EXPECT_EQ(colour(), QColor(Qt::red));
  QIcon::setThemeName("blue");
  EXPECT_EQ(colour(), QColor(Qt::blue));
  QIcon::setThemeName("bare");
  EXPECT_FALSE(colour().isValid());
  QIcon::setThemeSearchPaths(searchPaths);
  QIcon::setThemeName(themeName);
}

// The interface in a language, over a session whose locale is C (as with
// LANG=C.UTF-8): dates and times follow the language, never the session.
class LanguageForTest {
 public:
  explicit LanguageForTest(const char* language) {
    QLocale::setDefault(QLocale::c());
    AppSettings::shared().setLanguage(language);
  }
  ~LanguageForTest() {
    AppSettings::shared().setLanguage(savedLanguage_);
    QLocale::setDefault(saved_);
  }

 private:
  QLocale saved_;
  std::string savedLanguage_ = AppSettings::shared().language();
};

// ---- the menu ----

struct World {
  bool loggedIn = true;
  std::string email = "ann@example.com";
  bool running = false;
  bool paused = false;
  bool autoOn = true;
  RecordingsStore::Split split;
  RecordingsStore::Gate gate;
  int broken = 0;
  std::optional<ProblemLine> problem;
  std::optional<std::string> sending;
  std::optional<RefusalLine> refusal;
  std::optional<std::chrono::system_clock::time_point> lastSuccess;
  std::optional<std::string> note;
  bool permissionsMissing = false;
  bool audioServer = true;
  std::vector<std::string> calls;

  MenuSources sources() {
    MenuSources s;
    s.loggedIn = [this] { return loggedIn; };
    s.email = [this] { return email; };
    s.captureRunning = [this] { return running; };
    s.capturePaused = [this] { return paused; };
    s.autoModeOn = [this] { return autoOn; };
    s.pendingSplit = [this] { return split; };
    s.canRecord = [this] { return gate; };
    s.brokenCount = [this] { return broken; };
    s.currentProblem = [this] { return problem; };
    s.clearProblem = [this] { problem.reset(); };
    s.lastSuccessAt = [this] { return lastSuccess; };
    s.deliveredNote = [this] { return note; };
    s.sendingName = [this] { return sending; };
    s.refusal = [this] { return refusal; };
    s.permissionsMissing = [this] { return permissionsMissing; };
    s.audioServerAnswers = [this] { return audioServer; };
    s.versionLine = [] { return versionText("1.2", "", std::nullopt); };
    s.now = [] { return std::int64_t{1'800'000'000}; };
    return s;
  }
  MenuActions actions() {
    auto call = [this](const char* name) { return [this, name] { calls.push_back(name); }; };
    MenuActions a;
    a.startRecording = call("start");
    a.stopRecording = call("stop");
    a.togglePause = call("pause");
    a.toggleAuto = call("auto");
    a.openLogin = call("login");
    a.logout = call("logout");
    a.openSettings = call("settings");
    a.openPermissions = call("permissions");
    a.openAccountSite = call("account");
    a.revealOutput = call("revealOutput");
    a.revealBroken = call("revealBroken");
    a.revealRefused = call("revealRefused");
    a.resendRecording = [this](const path& p) { calls.push_back("resend " + p.filename().string()); };
    a.quit = call("quit");
    return a;
  }
};

std::vector<std::string> titles(const QMenu& menu) {
  std::vector<std::string> list;
  for (QAction* a : menu.actions()) {
    list.push_back(a->isSeparator() ? "--" : (a->isEnabled() ? "" : "(off)") + a->text().toStdString());
  }
  return list;
}

QAction* find(const QMenu& menu, const std::string& title) {
  for (QAction* a : menu.actions()) {
    if (a->text().toStdString() == title) return a;
  }
  return nullptr;
}

class StatusMenu : public ::testing::Test, private test::WithQt {
 protected:
  World world;
  QMenu menu;
  void build() { populate(menu, world.sources(), world.actions()); }
};

TEST_F(StatusMenu, SignedInIdleWithAStandingRefusal) {
  world.split.refused = {"/q/a.m4a"};
  world.refusal = RefusalLine{"Daily limit", RefusalLine::Remedy::accountPage};
  build();
  using V = std::vector<std::string>;
  EXPECT_EQ(titles(menu),
            (V{"(off)" + t("menu.loggedInAs", {std::string("ann@example.com")}), t("menu.logout"), "--",
               t("menu.recordAll"), t("menu.autoRecord"), t("menu.queueRefused", {std::int64_t{1}}),
               "(off)Daily limit", t("menu.openAccount"), "--", t("menu.settings"),
               t("menu.openAccount"), t("menu.showFolder"), t("menu.quit"), "--",
               "(off)Quorbel 1.2 (0)"}));
  EXPECT_TRUE(find(menu, t("menu.autoRecord"))->isChecked());
  QMenu* rows = find(menu, t("menu.queueRefused", {std::int64_t{1}}))->menu();
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->actions().size(), 1);
  // No sidecar: untitled, and the resend is offered.
  EXPECT_THAT(rows->actions()[0]->text().toStdString(),
              ::testing::EndsWith(" · " + t("menu.resendNow")));
  rows->actions()[0]->trigger();
  EXPECT_EQ(world.calls, (std::vector<std::string>{"resend a.m4a"}));
}

TEST_F(StatusMenu, RecordingPausedSignedOutWithProblems) {
  world.loggedIn = false;
  world.running = true;
  world.paused = true;
  world.autoOn = false;
  world.gate = {false, "Disk is full"};
  world.problem = ProblemLine{ProblemLine::Kind::other, "Disk is full", "body"};
  world.broken = 2;
  world.permissionsMissing = true;
  build();
  using V = std::vector<std::string>;
  EXPECT_EQ(titles(menu),
            (V{t("menu.login"), "--", t("menu.stop"), t("menu.resumeHK"), t("menu.autoRecord"),
               "(off)Disk is full", t("menu.brokenRecordings", {std::int64_t{2}}),
               t("menu.permissions"), "--", t("menu.settings"), t("menu.openAccount"),
               t("menu.showFolder"), t("menu.quit"), "--", "(off)Quorbel 1.2 (0)"}));
  EXPECT_FALSE(find(menu, t("menu.autoRecord"))->isChecked());
  // "Missing permissions" leads to the first missing one, not to the top.
  world.calls.clear();
  find(menu, t("menu.permissions"))->trigger();
  EXPECT_EQ(world.calls, V{"permissions"});
}

// With no audio server the menu's first word on recording says it is not
// possible, and leads to the permissions section that says why; the record
// item stays, so that a manual start can say it too.
TEST_F(StatusMenu, NoAudioServerSaysRecordingIsNotPossible) {
  world.audioServer = false;
  build();
  using V = std::vector<std::string>;
  EXPECT_EQ(titles(menu),
            (V{"(off)" + t("menu.loggedInAs", {std::string("ann@example.com")}), t("menu.logout"), "--",
               t("menu.noAudioServer"), t("menu.recordAll"), t("menu.autoRecord"), "--",
               t("menu.settings"), t("menu.openAccount"), t("menu.showFolder"), t("menu.quit"), "--",
               "(off)Quorbel 1.2 (0)"}));
  QAction* line = find(menu, t("menu.noAudioServer"));
  EXPECT_EQ(line->toolTip().toStdString(), t("audio.noServerBody"));
  line->trigger();
  EXPECT_EQ(world.calls, (std::vector<std::string>{"permissions"}));

  world.audioServer = true;
  build();
  EXPECT_EQ(find(menu, t("menu.noAudioServer")), nullptr) << "gone once a server answers";
}

TEST_F(StatusMenu, StaleProblemsClearThemselves) {
  world.problem = ProblemLine{ProblemLine::Kind::needLogin, "Sign in", "b"};
  world.loggedIn = false;
  build();
  EXPECT_NE(find(menu, "Sign in"), nullptr);
  EXPECT_TRUE(world.problem.has_value());
  world.loggedIn = true;
  build();
  EXPECT_FALSE(world.problem.has_value());
  EXPECT_EQ(find(menu, "Sign in"), nullptr);

  world.problem = ProblemLine{ProblemLine::Kind::notStarted, "Could not start", "b"};
  world.gate = {false, "No room"};
  build();
  EXPECT_NE(find(menu, "Could not start"), nullptr);
  world.gate = {true, ""};
  build();
  EXPECT_FALSE(world.problem.has_value());
}

TEST_F(StatusMenu, AllSentAndSendingRows) {
  world.lastSuccess = std::chrono::system_clock::now();
  world.note = "Delivered";
  build();
  EXPECT_THAT(titles(menu), ::testing::Contains(::testing::StartsWith("(off)" + t("menu.allSent").substr(0, 5))));
  EXPECT_THAT(titles(menu), ::testing::Contains("(off)Delivered"));

  test::TempDir dir;
  const path rec = dir.path() / "rec.m4a";
  std::ofstream(rec) << "x";
  writeName("Standup", rec);
  world.split.waiting = {rec, dir.path() / "other.m4a"};
  world.sending = "Standup (part 1)";
  build();
  QMenu* rows = find(menu, t("menu.sendingOf", {std::int64_t{1}, std::int64_t{2}}))->menu();
  ASSERT_NE(rows, nullptr);
  EXPECT_THAT(rows->actions()[0]->text().toStdString(), ::testing::StartsWith("Standup · "));
  EXPECT_THAT(rows->actions()[1]->text().toStdString(),
              ::testing::StartsWith(QString::fromStdString(Loc::string("record.untitled")).left(1).toUpper().toStdString()));
  rows->actions()[1]->trigger();
  EXPECT_EQ(world.calls.back(), "revealOutput");
}

// The menu is written in the interface language's direction, whatever the
// desktop's; and a right-to-left item's trailing "…" stays at the end its
// reader ends at, the left, even where the menu's text is laid out as a
// left-to-right paragraph (Qt's menus, a panel on a left-to-right desktop).
TEST_F(StatusMenu, RightToLeftLanguagesReadFromTheRight) {
  const std::string saved = AppSettings::shared().language();
  struct Case {
    const char* language;
    bool rightToLeft;
  } cases[] = {{"ar", true}, {"fa", true}, {"he", true}, {"de", false}, {"en", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    AppSettings::shared().setLanguage(c.language);
    build();
    EXPECT_EQ(menu.layoutDirection(), c.rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    const QString want = QString::fromStdString(t("menu.settings"));
    QAction* settings = nullptr;
    for (QAction* item : menu.actions()) settings = item->text().startsWith(want) ? item : settings;
    ASSERT_NE(settings, nullptr);
    const QString text = settings->text();
    const int ellipsis = static_cast<int>(text.indexOf(QChar(0x2026)));
    ASSERT_GE(ellipsis, 0) << text.toStdString();
    QTextLayout layout(text, menu.font());
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    const double centre = (line.cursorToX(ellipsis) + line.cursorToX(ellipsis + 1)) / 2;
    EXPECT_EQ(centre < line.naturalTextWidth() / 2, c.rightToLeft) << text.toStdString();
  }
  AppSettings::shared().setLanguage(saved);
}

TEST_F(StatusMenu, DatesAreSetOffWithoutADotThatReadsAsADigit) {
  test::TempDir dir;
  const path rec = dir.path() / "rec.m4a";
  std::ofstream(rec) << "x";
  writeName("Standup", rec);
  const path refused = dir.path() / "refused.m4a";
  std::ofstream(refused) << "x";
  writeName("Standup", refused);
  world.split.waiting = {rec};
  world.split.refused = {refused};
  struct Case {
    const char* locale;
    const char* separator;
  } cases[] = {{"ar", " \u2013 "}, {"fa", " \u2013 "}, {"en", " \u00B7 "}, {"de", " \u00B7 "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    LanguageForTest language(c.locale);
    build();
    QMenu* rows = nullptr;
    for (QAction* item : menu.actions()) rows = rows != nullptr ? rows : item->menu();
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->actions().size(), 2);
    const QString row = rows->actions()[0]->text();
    EXPECT_TRUE(row.startsWith(QString::fromUtf8("Standup") + QString::fromUtf8(c.separator))) << row.toStdString();
    const QString version = QString::fromStdString(
        versionText("1.2", "3", std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000))));
    EXPECT_TRUE(version.startsWith(QString::fromUtf8("Quorbel 1.2 (3)") + QString::fromUtf8(c.separator)))
        << version.toStdString();
    EXPECT_FALSE(middleDotBesideADigit(row) || middleDotBesideADigit(version));
    // A refused row goes on after the date with what the user can do.
    for (QAction* each : rows->actions()) EXPECT_FALSE(middleDotBesideADigit(each->text())) << each->text().toStdString();
  }
}

// Times and dates are written as the interface's language writes them, not
// as the session's locale does ("18:45:17" and "15 Dec 2026" under C).
TEST_F(StatusMenu, TimesAndDatesFollowTheInterfaceLanguageNotTheSessionLocale) {
  const QDateTime at(QDate(2026, 12, 15), QTime(18, 45, 17));
  world.lastSuccess = std::chrono::system_clock::time_point(std::chrono::seconds(at.toSecsSinceEpoch()));
  for (const char* language : {"ar", "de", "ja", "en"}) {
    SCOPED_TRACE(language);
    LanguageForTest interface(language);
    const QLocale expected{QString::fromLatin1(language)};
    build();
    const std::string time = expected.toString(at.time(), QLocale::ShortFormat).toStdString();
    EXPECT_THAT(titles(menu), ::testing::Contains(::testing::HasSubstr(t("menu.allSent", {time}))));
    const std::string date = expected.toString(at.date(), QLocale::ShortFormat).toStdString();
    const std::string version = versionText("1.2", "3", world.lastSuccess);
    EXPECT_EQ(version.substr(version.size() - date.size()), date) << version;
    EXPECT_EQ(version.find("Dec"), std::string::npos) << version;
  }
}

TEST_F(StatusMenu, SignOutFromItsOwnItemRebuildsSafely) {
  platform::SimStatusItem item;
  MenuActions actions = world.actions();
  MenuSources sources = world.sources();
  actions.logout = [&] {
    world.loggedIn = false;
    populate(item.menu(), sources, actions);
  };
  item.setMenuNeedsUpdate([&] { populate(item.menu(), sources, actions); });
  item.openMenu();
  QAction* logout = find(item.menu(), t("menu.logout"));
  ASSERT_NE(logout, nullptr);
  logout->trigger();  // the emitting action leaves the menu but stays alive
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(titles(item.menu())[0], t("menu.login"));
  item.openMenu();
  EXPECT_EQ(titles(item.menu())[0], t("menu.login"));
}

// ---- notification answers ----

TEST(NotificationRouting, RoutesByUserInfo) {
  std::vector<std::string> seen;
  ResponseRoutes routes;
  routes.applySiteAnswer = [&](const std::string& a, const std::string& s,
                               const std::optional<std::string>& u) {
    seen.push_back("site " + a + " " + s + " " + u.value_or("-"));
  };
  routes.applyAppAnswer = [&](const std::string& a, const std::string& app) {
    seen.push_back("app " + a + " " + app);
  };
  routes.focusMicrophoneSettings = [&] { seen.push_back("mic"); };
  routes.applyMeetingChoice = [&](const std::string& a, const std::string& f) {
    seen.push_back("meeting " + a + " " + f);
  };
  routes.reopenAppQuestion = [&](const std::string& app, const std::string& label) {
    seen.push_back("reopen app " + app + " " + label);
  };
  routes.reopenSiteQuestion = [&](const std::string& site) { seen.push_back("reopen site " + site); };
  struct Case {
    std::string action;
    nlohmann::json info;
    std::string expected;
  } cases[] = {
      {"quorbel.site.undo", {{"site", "fp"}, {"answer", "never"}}, "site quorbel.site.undo fp never"},
      {"quorbel.site.call", {{"site", "fp"}}, "site quorbel.site.call fp -"},
      {"quorbel.app.keep", {{"site", "fp"}, {"app", "com.x"}}, "site quorbel.app.keep fp -"},
      {"quorbel.app.keep", {{"site", 7}, {"app", "com.x"}}, "app quorbel.app.keep com.x"},
      {"default", {{"pickMic", "1"}}, "mic"},
      {"default", {{"pickMic", nullptr}}, "mic"},
      {"quorbel.meeting.not-this", {{"file", "rec-1.m4a"}}, "meeting quorbel.meeting.not-this rec-1.m4a"},
      // A click on a question's body reopens it; on a confirmation it is
      // handed on like any action, and the answer handlers ignore it.
      {"default", {{"app", "com.x"}, {"label", "X"}, {"question", "app"}}, "reopen app com.x X"},
      {"default", {{"app", "com.x"}, {"question", "app"}}, "reopen app com.x "},
      {"default", {{"site", "fp"}, {"question", "site"}}, "reopen site fp"},
      {"default", {{"app", "com.x"}}, "app default com.x"},
      {"default", {{"site", "fp"}, {"answer", "never"}}, "site default fp never"},
      {"quorbel.app.keep", {{"app", "com.x"}, {"question", "app"}}, "app quorbel.app.keep com.x"},
      {"dismiss", {{"site", "fp"}, {"question", "site"}}, "site dismiss fp -"},
      {"default", nlohmann::json::object(), ""},
      {"default", nlohmann::json::array(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info.dump());
    seen.clear();
    routeResponse(c.action, c.info, routes);
    EXPECT_EQ(seen.empty() ? "" : seen[0], c.expected);
    EXPECT_LE(seen.size(), 1u);
  }
}

TEST(NotificationRouting, ARepeatedAnswerCountsOnceAndAnotherOneIsTheUsersLaterWord) {
  platform::ManualClock clock;
  platform::ManualLoop loop(clock);
  platform::SimUserNotifications center(loop);
  std::vector<std::string> seen;
  ResponseRoutes routes;
  routes.applyAppAnswer = [&](const std::string& a, const std::string& app) {
    seen.push_back(a + " " + app);
  };
  NotificationResponder responder(center, routes);
  center.deliver({"quorbel.app.skipOnce", "REQ-1", {{"app", "com.x"}}});
  center.deliver({"quorbel.app.skipOnce", "REQ-1", {{"app", "com.x"}}});  // the same click reported twice
  center.deliver({"quorbel.app.never", "REQ-1", {{"app", "com.x"}}});     // then another button
  center.deliver({"dismiss", "REQ-1", {{"app", "com.x"}}});               // closed after its answers
  center.deliver({"quorbel.app.never", "REQ-2", {{"app", "com.y"}}});
  center.deliver({"dismiss", "REQ-3", {{"app", "com.z"}}});               // closed unanswered
  loop.runPending();
  EXPECT_EQ(seen, (std::vector<std::string>{"quorbel.app.skipOnce com.x", "quorbel.app.never com.x",
                                            "quorbel.app.never com.y", "dismiss com.z"}));
}

}  // namespace
}  // namespace quorbel
