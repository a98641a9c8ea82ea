#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel {

// What a diagnostic mode is given: its arguments after the mode word (as
// typed), and its seconds with the mode's default filled in.
struct ModeArgs {
  std::vector<std::string> args;  // argument 2 and up
  double seconds = 0;             // for the modes that take seconds
};

// A diagnostic mode's code: runs the mode and answers the process's exit
// status. `main` ends the process with it.
using ModeHandler = std::function<int(const ModeArgs&)>;

// One row of the mode table.
struct ModeRow {
  std::string_view word;
  int minCount;  // the argument count, program path included
  // The argument (1-based, after the program path) holding seconds, or 0.
  int secondsArg;
  double secondsDefault;
};

// The 28 modes, in the order they are tried.
const std::array<ModeRow, 28>& modeTable();

// Seconds as the POSIX locale's strtod reads them, the whole text consumed;
// absent for an empty text, leading blanks or trailing characters.
std::optional<double> parseSeconds(const std::string& text);

// Where `main` goes with its arguments (program path first).
struct Road {
  enum class Kind {
    mode,        // a diagnostic mode: `row` names it
    app,         // the tray application, with the single-instance lock
    appUnlocked, // the tray application, without the lock
    callback,    // a "quorbel:" address: to the running copy, else as `app`
    action,      // a desktop entry's action (`action`): to the running copy, else as `app` that does it
    help,        // "--help" or "-h": the usage on standard output, nothing else
    version,     // "--version": the version on standard output, nothing else
    usage,       // an option it does not know: the usage on standard error, status 2
  };
  Kind kind = Kind::app;
  int row = -1;
  ModeArgs args;
  std::string callback;
  std::string action;
  std::string option;  // with usage: the option it does not know
};

Road chooseRoad(const std::vector<std::string>& argv);

// The modes' code, filled by the diagnostics at start. A mode without its
// handler ends the process with status 2 and a line on standard error,
// never the tray application.
class ModeHandlers {
 public:
  static ModeHandlers& shared();
  void set(std::string_view word, ModeHandler handler);
  const ModeHandler* find(std::string_view word) const;

  // Runs the word's handler, through `frame` when one is given, and answers
  // its status. A word without a handler is told on `err` and answers
  // kModeMissingStatus: never the tray application.
  using Frame = std::function<int(const ModeHandler& handler, const ModeArgs& args)>;
  int dispatch(std::string_view word, const ModeArgs& args, const Frame& frame = {},
               std::FILE* err = stderr) const;

  // The Accessibility trust check "axcheck" reports; false until one is set.
  std::function<bool()> isProcessTrusted;

 private:
  std::vector<std::pair<std::string, ModeHandler>> handlers_;
};

// Exit status of a mode whose code is not in this build.
inline constexpr int kModeMissingStatus = 2;

}  // namespace quorbel
