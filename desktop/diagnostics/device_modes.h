#pragma once

#include "desktop/diagnostics/diagnostic_context.h"

// The modes that look at the audio devices and record across device and
// rate changes. Each answers the mode's exit status and puts back every
// system setting it changed, whichever way it ends.
namespace quorbel::diagnostics {

int runDevicesTest(const DiagnosticContext& ctx);
int runSwitchTest(const DiagnosticContext& ctx);
int runRateTest(const DiagnosticContext& ctx);
int runSwitchDeepTest(const DiagnosticContext& ctx);
int runSwitchRateTest(const DiagnosticContext& ctx);

}  // namespace quorbel::diagnostics
