#pragma once

namespace quorbel {

// The whole of `main`: a diagnostic mode, a second copy that hands over to
// the running one, or the tray application until it quits. Answers the
// process's exit status. `version` is the one the executable was built as,
// which `--version` prints.
int runQuorbel(int argc, char** argv, const char* version);

}  // namespace quorbel
