#pragma once

#include <cstdint>

#include "desktop/detection/desktop_facts.h"
#include "desktop/diagnostics/diagnostic_context.h"

namespace quorbel::diagnostics {

// Lists the processes that use audio and says who holds the microphone, as
// the poll loop would see it with no choices made. Always 0.
int runMicTest(const DiagnosticContext& ctx, const DesktopFacts& facts, std::int32_t ownPid);

}  // namespace quorbel::diagnostics
