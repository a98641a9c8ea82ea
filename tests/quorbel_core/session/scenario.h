#pragma once

// A small script format that drives a SessionWatcher the way the host's poll
// does and checks every answer. One step per line; '#' starts a comment.
//
//   <t> <holder|-> <0|1> <event>   observe at time t with that holder and
//                                  output flag, then take a read request;
//                                  event: -, started, ended <secs>, left,
//                                  release, resumed
//   choice|once <app> <c>          permanent or one-time application choice
//   sitechoice|oncesite <site> <c> permanent or one-time site choice
//                                  (c: none, record, never)
//   supported                      the host can read tabs
//   read <t> <site|->              answer the last request: the selected tab
//                                  carries the microphone marker and the
//                                  address bar shows the site; '-' is a
//                                  selected tab without a marker
//   unreadable <t>                 answer the last request: tabs not readable
//   windows <gap> <end>            fixed gap and end grace
//   reset                          reset the session
//   meta <judge|-> [<site|-> [<kind>]]
//                                  the session record: judge plain, talk or
//                                  notcall ('-' no record); site kind call,
//                                  messenger, notcall, unknown, none

#include <string_view>

#include "session/session_watcher.h"

namespace quorbel::core::test {

// Runs the script; every mismatch is a test failure naming the line.
void runScenario(SessionWatcher& watcher, std::string_view script);

inline void runScenario(std::string_view script) {
  SessionWatcher watcher;
  runScenario(watcher, script);
}

}  // namespace quorbel::core::test
