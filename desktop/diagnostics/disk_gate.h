#pragma once

#include "desktop/diagnostics/diagnostic_context.h"

namespace quorbel::diagnostics {

// The store's free-space rule on five made-up volumes with known answers,
// then on the store's own volume.
int runDiskGate(const DiagnosticContext& ctx);

}  // namespace quorbel::diagnostics
