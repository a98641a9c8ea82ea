#include <gtest/gtest.h>

#include <vector>

#include "scenario.h"
#include "session/session_watcher.h"

namespace quorbel::core {
namespace {

using test::runScenario;

TEST(SessionChoices, LookupOrder) {
  SessionWatcher w;
  EXPECT_EQ(w.choiceFor("us.zoom.xos"), Choice::None);

  w.setChoice("us.zoom.xos", Choice::Record);
  EXPECT_EQ(w.choiceFor("us.zoom.xos"), Choice::Record);
  EXPECT_EQ(w.choiceFor("US.ZOOM.XOS.helper"), Choice::Record) << "a child of the chosen application";
  EXPECT_EQ(w.choiceFor("us.zoom"), Choice::Record) << "a name that the chosen one continues";
  EXPECT_EQ(w.choiceFor("us.zoom.xosx"), Choice::None);

  // An exact key wins over a key that merely names the same application.
  w.setChoice("us.zoom.xos.helper", Choice::Never);
  EXPECT_EQ(w.choiceFor("us.zoom.xos.helper"), Choice::Never);
  EXPECT_EQ(w.choiceFor("us.zoom.xos"), Choice::Record);

  // A one-time choice wins over any permanent one, even an exact one.
  w.setOnceChoice("us.zoom", Choice::Never);
  EXPECT_EQ(w.choiceFor("us.zoom.xos"), Choice::Never);

  w.setOnceChoice("us.zoom", Choice::None);
  EXPECT_EQ(w.choiceFor("us.zoom.xos"), Choice::Record);
  w.setChoice("us.zoom.xos", Choice::None);
  w.setChoice("us.zoom.xos.helper", Choice::None);
  EXPECT_EQ(w.choiceFor("us.zoom.xos"), Choice::None);
}

TEST(SessionChoices, EmptyNameChangesNothing) {
  SessionWatcher w;
  w.setChoice("", Choice::Never);
  w.setOnceChoice("", Choice::Never);
  EXPECT_EQ(w.choiceFor(""), Choice::None);
  runScenario(w, R"(
      0.0 com.example.notes 1 started
      meta talk
  )");
  w.setChoice("", Choice::Never);
  EXPECT_EQ(w.meta()->judge, Judge::Talk);
}

TEST(SessionChoices, ChangingTheSessionApplicationsChoiceRejudgesIt) {
  runScenario(R"(
      0.0 com.example.notes 1 started
      meta talk
      choice com.example.notes record
      meta plain
      choice com.example.notes never
      meta notcall
      choice com.example.notes none
      meta talk
      once com.example.notes.helper record   # names the same application
      meta plain
      choice com.other.app never             # another application
      meta plain
  )");
  runScenario(R"(
      0.0 us.zoom.xos 0 started
      choice us.zoom.xos never
      meta notcall
      choice us.zoom.xos none
      meta plain
  )");
  runScenario(R"(
      choice com.apple.VoiceMemos record
      0.0 com.apple.VoiceMemos 1 started
      meta plain
      choice com.apple.VoiceMemos none
      meta notcall
  )");
}

TEST(SessionChoices, AnEndedSessionIsStillRejudged) {
  // The host judges a recording after the call ended; a "never" answered
  // in between must reach that verdict.
  runScenario(R"(
      0.0 us.zoom.xos 0 started
      0.5 com.microsoft.teams2 0 ended 0.0
      choice us.zoom.xos never
      meta notcall
  )");
}

TEST(SessionChoices, BrowserSessionsAreJudgedBySite) {
  runScenario(R"(
      supported
      0.0 com.google.Chrome 0 -
      read 0.25 web.telegram.org
      0.5 com.google.Chrome 1 started
      meta talk web.telegram.org messenger
      choice com.google.Chrome never      # the browser's own choice does not judge
      meta talk
      sitechoice WEB.telegram.org never   # letter case differs: another site
      sitechoice x.web.telegram.org never # a subdomain: another site
      meta talk
      sitechoice web.telegram.org record
      meta plain
      oncesite web.telegram.org never     # one-time wins
      meta notcall
      oncesite web.telegram.org none
      sitechoice web.telegram.org none
      meta talk
  )");
  runScenario(R"(
      supported
      0.0 com.google.Chrome 0 -
      read 0.25 meet.google.com
      0.5 com.google.Chrome 0 started
      sitechoice meet.google.com never
      meta notcall
      sitechoice meet.google.com none
      meta plain
  )");
}

}  // namespace
}  // namespace quorbel::core
