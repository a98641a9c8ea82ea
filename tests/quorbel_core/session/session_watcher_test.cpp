#include "session/session_watcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "scenario.h"

namespace quorbel::core {
namespace {

using test::runScenario;

struct Scenario {
  const char* name;
  const char* script;
};

void runAll(const std::vector<Scenario>& scenarios) {
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    runScenario(s.script);
  }
}

// us.zoom.xos is a call application, ru.keepcoder.Telegram a messenger,
// com.apple.VoiceMemos never a call, com.example.notes outside the catalogue.

TEST(SessionWatcher, WhoStartsACall) {
  runAll({
      {"a call application starts at once, without output", R"(
          0.0  us.zoom.xos 0  started
          meta plain - none
          0.5  us.zoom.xos 0  -
       )"},
      {"a messenger waits for output", R"(
          0.0  ru.keepcoder.Telegram 0  -
          2.0  ru.keepcoder.Telegram 1  started
          meta plain
       )"},
      {"output stays fresh for less than 3 s", R"(
          choice ru.keepcoder.Telegram never
          0.0  ru.keepcoder.Telegram 1  -
          choice ru.keepcoder.Telegram none
          2.75 ru.keepcoder.Telegram 0  started
       )"},
      {"output 3 s old is stale", R"(
          choice ru.keepcoder.Telegram never
          0.0  ru.keepcoder.Telegram 1  -
          choice ru.keepcoder.Telegram none
          3.0  ru.keepcoder.Telegram 0  -
          3.25 ru.keepcoder.Telegram 1  started
       )"},
      {"a change of holder forgets earlier output", R"(
          choice ru.keepcoder.Telegram never
          0.0  ru.keepcoder.Telegram 1  -
          0.25 -                     0  -
          choice ru.keepcoder.Telegram none
          0.5  ru.keepcoder.Telegram 0  -
       )"},
      {"an unknown application starts on output with the talk rule", R"(
          0.0  com.example.notes 0  -
          0.5  com.example.notes 1  started
          meta talk - none
       )"},
      {"never a call never starts", R"(
          0.0  com.apple.VoiceMemos 1  -
          60.0 com.apple.VoiceMemos 1  -
          meta -
       )"},
      {"recording chosen for a never-a-call application starts on output", R"(
          choice com.apple.VoiceMemos record
          0.0  com.apple.VoiceMemos 0  -
          0.5  com.apple.VoiceMemos 1  started
          meta plain
       )"},
      {"never chosen for a call application", R"(
          choice us.zoom.xos never
          0.0  us.zoom.xos 1  -
       )"},
  });
}

TEST(SessionWatcher, HolderAwayReleaseAndEnd) {
  runAll({
      {"a call application: release after 2 s, end after 30 s", R"(
          0.0   us.zoom.xos 0  started
          1.0   us.zoom.xos 0  -
          1.5   -           0  left
          3.25  -           0  -
          3.5   -           0  release
          31.25 -           0  -
          31.5  -           0  ended 1.0
          meta plain
       )"},
      {"another application: release after 3 s", R"(
          0.0   com.example.notes 1  started
          0.5   -                 0  left
          3.25  -                 0  -
          3.5   -                 0  release
       )"},
      {"never chosen mid-call: the holder counts as gone, release after 3 s", R"(
          0.0   us.zoom.xos 0  started
          choice us.zoom.xos never
          0.5   us.zoom.xos 0  left
          3.25  us.zoom.xos 0  -
          3.5   us.zoom.xos 0  release
          33.5  us.zoom.xos 0  ended 0.0
       )"},
      {"a never-a-call application during a call counts as nobody", R"(
          0.0   us.zoom.xos 0  started
          0.5   com.apple.VoiceMemos 1  left
          2.5   com.apple.VoiceMemos 1  release
          30.5  com.apple.VoiceMemos 1  ended 0.0
       )"},
      {"fixed windows", R"(
          windows 1.0 5.0
          0.0   us.zoom.xos 0  started
          0.5   -           0  left
          1.5   -           0  release
          5.25  -           0  -
          5.5   -           0  ended 0.0
       )"},
  });
}

TEST(SessionWatcher, SameHolderComesBack) {
  runAll({
      {"back before the release", R"(
          0.0   us.zoom.xos 0  started
          1.0   -           0  left
          2.0   us.zoom.xos 0  resumed
          3.0   -           0  left
          5.0   -           0  release
          35.0  -           0  ended 2.0
       )"},
      {"back after the release keeps the start", R"(
          10.0  us.zoom.xos 0  started
          11.0  -           0  left
          13.0  -           0  release
          40.0  us.zoom.xos 0  resumed
          41.0  us.zoom.xos 0  -
          42.0  us.zoom.xos.helper 0  -
          43.0  -           0  left
          45.0  -           0  release
          73.0  -           0  ended 32.0
       )"},
      {"a child process continues the session, letter case aside", R"(
          0.0   us.zoom.xos                 0  started
          0.5   us.zoom.xos.ZoomAudioDevice 0  -
          1.0   US.ZOOM.XOS                 0  -
          1.5   us.zoom.xosx                0  ended 1.0
       )"},
  });
}

TEST(SessionWatcher, ADifferentHolderEndsTheSessionAndStartsOnlyNextTick) {
  runAll({
      {"while recording", R"(
          0.0   us.zoom.xos          0  started
          0.5   us.zoom.xos          0  -
          1.0   com.microsoft.teams2 0  ended 0.5
          1.25  com.microsoft.teams2 0  started
       )"},
      {"while the holder is away", R"(
          0.0   us.zoom.xos          0  started
          0.5   -                    0  left
          1.0   com.microsoft.teams2 0  ended 0.0
          1.25  com.microsoft.teams2 0  started
       )"},
      {"after the release", R"(
          0.0   us.zoom.xos          0  started
          0.5   -                    0  left
          2.5   -                    0  release
          9.0   com.example.notes    1  ended 0.0
          9.25  com.example.notes    1  started
       )"},
  });
}

TEST(SessionWatcher, OneTimeChoices) {
  runAll({
      {"dropped after 30 s idle without a covered holder", R"(
          once us.zoom.xos never
          0.0   us.zoom.xos 1  -
          45.0  us.zoom.xos 1  -     # covered: the timer does not run
          46.0  -           0  -
          75.75 -           0  -
          76.0  -           0  -     # 30 s without a covered holder
          76.25 us.zoom.xos 0  started
       )"},
      {"a child process is covered too", R"(
          once us.zoom.xos never
          0.0   us.zoom.xos.helper 1  -
          40.0  us.zoom.xos        1  -
       )"},
      {"dropped when a session ends; the permanent choice applies again", R"(
          choice com.example.notes record
          once   com.example.notes never
          0.0   us.zoom.xos       0  started
          0.5   us.zoom.xos       0  -
          1.0   com.example.notes 1  left
          3.0   com.example.notes 1  release
          31.0  com.example.notes 1  ended 0.5
          31.25 com.example.notes 1  started
          meta plain
       )"},
      {"a reset keeps them", R"(
          once us.zoom.xos never
          choice us.zoom.xos record
          0.0   com.example.notes 1  started
          reset
          meta -
          0.5   us.zoom.xos       1  -
       )"},
      {"a browser is covered by one-time site choices", R"(
          supported
          oncesite meet.google.com never
          0.0   com.google.Chrome 0  -
          read 0.25 meet.google.com
          0.5   com.google.Chrome 0  -
          40.0  com.google.Chrome 0  -     # covered: the site is still skipped
          40.25 -                 0  -
          70.0  -                 0  -
          70.25 -                 0  -     # dropped
          70.5  com.google.Chrome 0  -
          read 70.75 meet.google.com
          71.0  com.google.Chrome 0  started
       )"},
  });
}

TEST(SessionWatcher, BrowserSessions) {
  runAll({
      {"waits 1.5 s for the tab, then starts with the talk rule on output", R"(
          supported
          0.0  com.google.Chrome 1  -
          1.25 com.google.Chrome 1  -
          1.5  com.google.Chrome 1  started
          meta talk - none
       )"},
      {"without output after the wait nothing starts", R"(
          supported
          0.0  com.google.Chrome 0  -
          1.5  com.google.Chrome 0  -
       )"},
      {"tabs that cannot be read do not wait", R"(
          0.0  com.google.Chrome 1  started
       )"},
      {"a call site starts at once without output", R"(
          supported
          0.0  com.google.Chrome 0  -
          read 0.25 meet.google.com
          0.5  com.google.Chrome 0  started
          meta plain meet.google.com call
       )"},
      {"a messenger site needs output", R"(
          supported
          0.0  com.google.Chrome 0  -
          read 0.25 web.telegram.org
          0.5  com.google.Chrome 0  -
          0.75 com.google.Chrome 1  started
          meta talk web.telegram.org messenger
       )"},
      {"a not-a-call site never starts", R"(
          supported
          0.0  com.google.Chrome 1  -
          read 0.25 chatgpt.com
          0.5  com.google.Chrome 1  -
          5.0  com.google.Chrome 1  -
       )"},
      {"a site chosen record starts at once", R"(
          supported
          sitechoice example.org record
          0.0  com.google.Chrome 0  -
          read 0.25 example.org
          0.5  com.google.Chrome 0  started
          meta plain example.org call
       )"},
      {"a not-a-call marker site found mid-session ends it with judge 2", R"(
          supported
          0.0  com.google.Chrome 1  -
          read 0.25 -
          0.5  com.google.Chrome 1  -
          1.5  com.google.Chrome 1  started
          meta talk - none
          2.25 com.google.Chrome 1  -
          read 2.5 chatgpt.com
          2.75 com.google.Chrome 1  ended 0.75
          meta notcall chatgpt.com notcall
       )"},
      {"a call site found mid-session settles the plain rule", R"(
          supported
          0.0  com.google.Chrome 1  -
          1.5  com.google.Chrome 1  started
          read 1.75 meet.google.com
          2.0  com.google.Chrome 1  -
          meta plain meet.google.com call
       )"},
  });
}

// A browser call on a known site whose holder went away long enough for the
// device to be released.
constexpr const char* kReleasedBrowserCall = R"(
    supported
    0.0  com.google.Chrome 0  -
    read 0.25 meet.google.com
    0.5  com.google.Chrome 0  started
    0.75 com.google.Chrome 0  -
    1.0  -                 0  left
    3.75 -                 0  -
    4.0  -                 0  release
)";

TEST(SessionWatcher, ReleasedBrowserSessionWaitsForTheTab) {
  struct Case {
    const char* name;
    const char* tail;
  };
  const std::vector<Case> cases = {
      {"the same site resumes", R"(
          5.0  com.google.Chrome 0  -
          read 5.25 meet.google.com
          5.5  com.google.Chrome 0  resumed
       )"},
      {"a different site ends", R"(
          5.0  com.google.Chrome 0  -
          read 5.25 whereby.com
          5.5  com.google.Chrome 0  ended 0.25
       )"},
      {"no answer within 1.5 s resumes", R"(
          5.0  com.google.Chrome 0  -
          6.25 com.google.Chrome 0  -
          6.5  com.google.Chrome 0  resumed
       )"},
      {"a reading without a marker keeps waiting", R"(
          5.0  com.google.Chrome 0  -
          read 5.25 -
          6.0  com.google.Chrome 0  -
          6.5  com.google.Chrome 0  resumed
       )"},
      {"tabs that cannot be read resume at once", R"(
          5.0  com.google.Chrome 0  -
          unreadable 5.25
          5.5  com.google.Chrome 0  resumed
       )"},
      {"the end grace still ends it", R"(
          30.75 - 0  -
          31.0  - 0  ended 0.25
       )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWatcher watcher;
    runScenario(watcher, kReleasedBrowserCall);
    runScenario(watcher, c.tail);
  }
}

TEST(SessionWatcher, ResetForgetsTheSessionButNotTheChoices) {
  runScenario(R"(
      choice com.example.notes never
      0.0  us.zoom.xos 0  started
      0.5  us.zoom.xos 0  -
      reset
      meta -
      1.0  us.zoom.xos 0  started
      1.5  com.example.notes 1  left
  )");
}

TEST(SessionWatcher, MetaOutlivesTheSessionUntilTheNextStart) {
  runScenario(R"(
      0.0  com.example.notes 1  started
      0.5  us.zoom.xos       0  ended 0.0
      meta talk
      1.0  us.zoom.xos       0  started
      meta plain
  )");
}

// At rest the application stops asking: what the watcher answers to "nobody"
// must then not depend on how often it was asked.
TEST(SessionWatcher, AtRestOnlyWhenNothingChangesWithTimeAlone) {
  struct Step {
    const char* holder;  // nullptr: nobody
    double at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* onceChoice;  // set before the steps, when not null
    bool atRest;
  };
  const std::vector<Case> cases = {
      {"never asked", {}, nullptr, true},
      {"nobody, asked often", {{nullptr, 0.0}, {nullptr, 0.7}}, nullptr, true},
      {"someone holds the microphone", {{"com.example.notes", 0.0}}, nullptr, false},
      {"a call whose holder just left", {{"us.zoom.xos", 0.0}, {nullptr, 1.5}}, nullptr, false},
      {"the device released, the end not yet", {{"us.zoom.xos", 0.0}, {nullptr, 1.5}, {nullptr, 3.5}}, nullptr, false},
      {"the call ended", {{"us.zoom.xos", 0.0}, {nullptr, 1.5}, {nullptr, 3.5}, {nullptr, 31.5}}, nullptr, true},
      {"a choice for this time only, not lapsed", {{nullptr, 0.0}, {nullptr, 29.0}}, "us.zoom.xos", false},
      {"a choice for this time only, lapsed", {{nullptr, 0.0}, {nullptr, 30.0}}, "us.zoom.xos", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWatcher watcher;
    if (c.onceChoice != nullptr) watcher.setOnceChoice(c.onceChoice, Choice::Record);
    for (const Step& step : c.steps) {
      watcher.observe(step.holder != nullptr ? std::optional<std::string_view>(step.holder) : std::nullopt, true,
                      step.at);
    }
    EXPECT_EQ(watcher.atRest(), c.atRest);
  }
}

}  // namespace
}  // namespace quorbel::core
