#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::diagnostics {

// A mode's entry as the executable's dispatch calls it: the arguments after
// the mode word and the seconds already parsed (with the mode's default).
// Answers the exit status; the caller ends the process.
using ModeEntry = std::function<int(const std::vector<std::string>& args, double seconds)>;

// Hands every mode built here, by its word, to `add`.
void forEachDiagnosticMode(const std::function<void(std::string_view word, ModeEntry entry)>& add);

}  // namespace quorbel::diagnostics
