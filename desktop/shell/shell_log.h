#pragma once

#include <string>

namespace quorbel {

// The shell's log lines, to standard error (the journal keeps them for a
// desktop session). Never given secrets.
void shellLog(const std::string& line);

}  // namespace quorbel
