#pragma once

namespace quorbel::diagnostics {

// Fills the executable's mode handlers with every mode built here, and the
// trust check "axcheck" reports with the accessibility service of the
// world the mode runs in.
void installDiagnosticModes();

}  // namespace quorbel::diagnostics
