#pragma once

namespace quorbel {

// The whole of `main`: a diagnostic mode, a second copy that hands over to
// the running one, or the tray application until it quits. Answers the
// process's exit status.
int runQuorbel(int argc, char** argv);

}  // namespace quorbel
