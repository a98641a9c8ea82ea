#pragma once

#include <string>

#include "desktop/diagnostics/diagnostic_context.h"

namespace quorbel::diagnostics {

struct FfiBrowserCheck {
  bool ok = false;
  std::string line;
};

// Drives the decision core through its C interface on fixed samples and
// compares every answer with what its rules give. 0 when all matched.
int runFfiTest(const DiagnosticContext& ctx);
FfiBrowserCheck ffiBrowserChecks();

}  // namespace quorbel::diagnostics
