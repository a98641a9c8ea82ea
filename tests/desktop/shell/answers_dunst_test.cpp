// The questions against a real notification server: dunst on a private X
// server and session bus, configured to expire whatever does not ask
// otherwise after one second, and driven as its user drives it, through
// dunstctl and its own menu of actions.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "desktop/capture/recordings_store.h"
#include "desktop/detection/app_choice_store.h"
#include "desktop/services/app_settings.h"
#include "desktop/services/loc.h"
#include "desktop/shell/shell_answers.h"
#include "platform/defaults/memory_defaults.h"
#include "platform/notifications/freedesktop_notifications.h"
#include "platform/runloop/manual_loop.h"
#include "platform/workspace/install_layout.h"
#include "platform/workspace/login_item.h"
#include "qt_app.h"
#include "tests/desktop/detection/fake_answer_shell.h"
#include "tests/support/spawned_process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace quorbel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NoLoginItem final : public platform::LoginItem {
 public:
  void registerItem() override {}
  void unregisterItem() override {}
  bool isRegistered() const override { return false; }
};

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// What a command prints, its status ignored.
std::string output(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  return out;
}

class DunstQuestions : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qtApp();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under with_xvfb.sh";
    // dunst's menu of actions runs this in place of dmenu: it picks the
    // line of the action named in the file `want`.
    test::writeFile(dir / "pick.sh", "#!/bin/sh\ngrep -F -- \"$(cat '" + (dir / "want").string() +
                                         "')\" | head -n 1\n");
    ::chmod((dir / "pick.sh").c_str(), 0700);
    test::writeFile(dir / "dunstrc", baseConfig());
    test::writeFile(iconFile, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"/>");
    startDunst();
    center = platform::makeFreedesktopNotifications(loop, "Quorbel", "quorbel", iconFile);
    recordings.root = dir / "recordings";
    answers = std::make_unique<ShellAnswers>(
        ShellAnswers::Services{loop, *center, store, settings, recordings, toasts, {}, [] {}});
    answers->registerAtLaunch();
    questions = &answers->attach(shell);
  }
  void TearDown() override {
    answers.reset();
    center.reset();
    stopDunst();
  }

  // Whatever names our menu entry as its desktop entry is filed under a
  // category of its own, which the history shows.
  std::string baseConfig() const {
    return "[global]\n    dmenu = " + (dir / "pick.sh").string() +
           "\n[urgency_low]\n    timeout = 1\n[urgency_normal]\n"
           "    timeout = 1\n[urgency_critical]\n    timeout = 1\n"
           "[ours-by-entry]\n    desktop_entry = " +
           std::string(platform::kApplicationId) + "\n    set_category = tied.to.entry\n";
  }
  bool notificationServerOnBus() const {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(
        QStringLiteral("org.freedesktop.Notifications"));
  }
  void startDunst() {
    dunst = std::make_unique<test::SpawnedProcess>("/usr/bin/dunst", std::vector<std::string>{"-config", (dir / "dunstrc").string()},
                                                   ownEnvironment(), dir / "dunst.log");
    // Asked of the bus, not of dunst: a call to a name nobody owns yet
    // would have the bus start a dunst of its own where it may.
    ASSERT_TRUE(pump([] {
      return QDBusConnection::sessionBus().interface()->isServiceRegistered(
          QStringLiteral("org.freedesktop.Notifications"));
    })) << test::readFile(dir / "dunst.log");
  }
  void stopDunst() {
    if (dunst) dunst->stop();
    dunst.reset();
  }
  int displayed() { return std::atoi(output("dunstctl count displayed").c_str()); }
  // Picks the action from the server's own menu, as its user does.
  void pick(const std::string& actionKey) {
    test::writeFile(dir / "want", "," + actionKey + "]");
    output("dunstctl context");
  }
  // A real click with the middle button on the notice on the screen: dunst's
  // own default for it is "do_action, close_current".
  bool middleClick() {
    std::string window;
    if (!pump([&] {
          window = output("xdotool search --onlyvisible --class Dunst 2>/dev/null | head -n 1");
          while (!window.empty() && (window.back() == '\n' || window.back() == ' ')) window.pop_back();
          return !window.empty();
        })) {
      return false;
    }
    output("xdotool mousemove --window " + window + " 20 10 click 2");
    return true;
  }
  void restartDunstWith(const std::string& config) {
    stopDunst();
    test::writeFile(dir / "dunstrc", config);
    startDunst();
  }
  std::int64_t asked(const std::string& app) const {
    const auto& counts = store.asked.get();
    const auto it = counts.find(app);
    return it == counts.end() ? 0 : it->second;
  }
  // The question as the delegate puts it: counted first, then posted.
  void ask(const std::string& app) {
    store.noteAsked(app);
    questions->postAppQuestion(app, "Talk");
  }
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      loop.runPending();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  test::TempDir dir;
  fs::path iconFile = dir / "quorbel.svg";
  std::unique_ptr<test::SpawnedProcess> dunst;
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  platform::MemoryDefaults defaults;
  NoLoginItem loginItem;
  AppSettings settings{defaults, loginItem};
  AppChoiceStore store{defaults, clock};
  RecordingsStore recordings;
  SimToastPresenter toasts;
  test::FakeAnswerShell shell{store};
  std::unique_ptr<platform::UserNotifications> center;
  std::unique_ptr<ShellAnswers> answers;
  QuestionAnswers* questions = nullptr;
};

TEST_F(DunstQuestions, AQuestionStaysUntilAnsweredFromTheServersMenuAndTheAppClosesIt) {
  const std::string app = "com.example.talk";
  ask(app);
  answers->postNotice("Recording saved", "A plain notice, no question.", {});
  ASSERT_TRUE(pump([&] { return displayed() == 2; })) << test::readFile(dir / "dunst.log");

  // The server's own expiry (one second here) takes the notice, not the question.
  ASSERT_TRUE(pump([&] { return displayed() == 1; }, 5s)) << "the notice expires";
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(displayed(), 1) << "the question waits for its answer";
  EXPECT_EQ(asked(app), 1);

  pick("quorbel.app.keep");
  ASSERT_TRUE(pump([&] { return store.choices.get().contains(app); }));
  EXPECT_EQ(store.choices.get().at(app), AppChoice::record);
  // dunst keeps a notification whose action was picked from its menu: the
  // application takes its answered question off the screen itself.
  EXPECT_TRUE(pump([&] { return displayed() == 0; })) << "answered, and closed";
  EXPECT_EQ(asked(app), 1) << "answered: it was asked";

  // The server found the icon by its file, which no theme of its own holds.
  const auto history = nlohmann::json::parse(output("dunstctl history"), nullptr, false);
  ASSERT_TRUE(history.is_object());
  int withIcon = 0;
  int tiedToEntry = 0;
  for (const auto& n : history["data"][0]) {
    if (n["appname"]["data"] == "Quorbel" && n["icon_path"]["data"] == iconFile.string()) ++withIcon;
    if (n["category"]["data"] == "tied.to.entry") ++tiedToEntry;
  }
  EXPECT_EQ(withIcon, 2) << history.dump();
  EXPECT_EQ(tiedToEntry, 2) << "both name the menu entry: " << history.dump();
}

TEST_F(DunstQuestions, AQuestionGoneUnansweredCountsAsNotAskedAndIsAskedAgain) {
  struct Case {
    const char* label;
    std::function<void()> before;  // before the question is put
    std::function<void()> after;   // while it is on the screen
  };
  const Case cases[] = {
      {"closed by the user", {}, [this] { output("dunstctl close"); }},
      {"the server restarts", {}, [this] {
         stopDunst();
         startDunst();
       }},
      {"no server at all", [this] { stopDunst(); }, {}},
  };
  const std::string app = "com.example.talk";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!dunst) startDunst();
    if (c.before) c.before();
    ask(app);
    if (c.after) {
      ASSERT_TRUE(pump([&] { return displayed() == 1; }));
      EXPECT_EQ(asked(app), 1);
      c.after();
    }
    EXPECT_TRUE(pump([&] { return asked(app) == 0; })) << "not shown: it is asked again later";
    if (!dunst) continue;
    ask(app);
    EXPECT_TRUE(pump([&] { return displayed() == 1; })) << "and asking again shows it";
    output("dunstctl close");
    EXPECT_TRUE(pump([&] { return asked(app) == 0; }));
  }
}

// A middle click on a question (dunst's "do_action, close_current" invokes
// the body's action) is no answer: the choices come up in the application's
// question toast, nothing counts as asked, and an answer there is stored.
// Three calls' questions clicked so used to count three asks and store
// nothing, and the application was never asked again.
TEST_F(DunstQuestions, AMiddleClickOnAQuestionShowsItsChoicesAndAsksNothing) {
  const std::string app = "com.example.talk";
  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE(call);
    toasts.current.reset();
    ask(app);
    ASSERT_TRUE(pump([&] { return displayed() == 1; })) << test::readFile(dir / "dunst.log");
    EXPECT_EQ(asked(app), 1);
    ASSERT_TRUE(middleClick());
    ASSERT_TRUE(pump([&] { return toasts.current.has_value(); })) << "the choices are shown";
    EXPECT_EQ(toasts.current->view.actions.size(), 4u);
    EXPECT_EQ(asked(app), 0) << "nothing was asked";
    EXPECT_TRUE(pump([&] { return displayed() == 0; }));
    EXPECT_FALSE(store.choices.get().contains(app));
  }
  ASSERT_TRUE(toasts.press(Loc::string("choice.recordAlways")));
  EXPECT_EQ(store.choices.get().at(app), AppChoice::record);

  // The site question the same way.
  const std::string site = "meet.example.org";
  std::optional<bool> delivered;
  answers->siteQuestions().ask(site, [&](bool ok) { delivered = ok; });
  ASSERT_TRUE(pump([&] { return displayed() == 1; }));
  ASSERT_TRUE(middleClick());
  ASSERT_TRUE(pump([&] { return toasts.current.has_value() && toasts.current->view.actions.size() == 4; }));
  ASSERT_TRUE(toasts.press(Loc::string("choice.never")));
  EXPECT_EQ(store.siteChoices.get().at(site), AppChoice::never);
  EXPECT_EQ(store.siteShows(site), 0);
}

// A server told to keep a question that lets it expire anyway (a rule of its
// user's) gets it once more; a second expiry leaves it unanswered and not
// asked. The user's own close is covered above: not put back.
TEST_F(DunstQuestions, AQuestionTheServerExpiresAnywayComesBackOnce) {
  restartDunstWith(baseConfig() +
                   "[every-quorbel-notice]\n    appname = Quorbel\n    timeout = 1\n    override_dbus_timeout = 1\n");
  const std::string app = "com.example.talk";
  ask(app);
  ASSERT_TRUE(pump([&] { return displayed() == 1; }));
  // Expired once, posted again, expired again: gone, and not asked.
  ASSERT_TRUE(pump([&] { return asked(app) == 0; }, 15s));
  EXPECT_EQ(displayed(), 0);
  const auto history = nlohmann::json::parse(output("dunstctl history"), nullptr, false);
  ASSERT_TRUE(history.is_object());
  EXPECT_EQ(history["data"][0].size(), 2u) << history.dump();
}

// When the application quits, the questions it leaves would be answered to
// nobody: it takes them off the screen, and they count as not asked.
TEST_F(DunstQuestions, TheQuitTakesTheOpenQuestionsOffTheScreen) {
  const std::string app = "com.example.talk";
  ask(app);
  answers->postNotice("Recording saved", "A plain notice, no question.", {});
  ASSERT_TRUE(pump([&] { return displayed() == 2; }));
  // The server's answers to both posts reach this side too.
  pump([] { return false; }, 300ms);
  center->withdrawAnswerable(0.5);
  EXPECT_EQ(asked(app), 0);
  // The notice goes by its one-second expiry; the question, which never
  // expires, only because the application closed it.
  EXPECT_TRUE(pump([&] { return displayed() == 0; }, 5s)) << "the question is gone";
}

// A question put just before the quit, whose server has not answered yet
// (dunst stopped here, as a busy one is): it counts as not asked at once,
// and the server never shows it after the quit.
TEST_F(DunstQuestions, AQuestionStillOnItsWayAtTheQuitIsNeverLeftOnTheScreen) {
  const std::string app = "com.example.talk";
  ::kill(dunst->pid(), SIGSTOP);
  ask(app);
  pump([] { return false; }, 200ms);
  center->withdrawAnswerable(0.2);
  ::kill(dunst->pid(), SIGCONT);
  EXPECT_EQ(asked(app), 0) << "not asked";
  // The loop goes on turning, as it does while the rest of the quit runs.
  pump([] { return false; }, 1500ms);
  EXPECT_EQ(displayed(), 0);
  EXPECT_EQ(asked(app), 0);
}

// At logout the notification server may go before the application quits. The
// quit's closes go to the server that showed the questions, never to the
// well-known name, which the bus would answer by starting a new server (the
// bus of this test starts dunst on demand, as a desktop's bus does).
TEST_F(DunstQuestions, TheQuitAfterTheServerLeftStartsNoServer) {
  if (std::getenv("QUORBEL_BUS_STARTS_DUNST") == nullptr) GTEST_SKIP() << "needs a bus that starts dunst";
  const std::string app = "com.example.talk";
  ask(app);
  ASSERT_TRUE(pump([&] { return displayed() == 1; }));
  pump([] { return false; }, 300ms);
  stopDunst();
  // The quit comes before the news that the server left.
  center->withdrawAnswerable(0.5);
  EXPECT_EQ(asked(app), 0);
  EXPECT_FALSE(pump([&] { return notificationServerOnBus(); }, 3s)) << "a server was started";
}

}  // namespace
}  // namespace quorbel
