#pragma once

#include "desktop/diagnostics/diagnostic_context.h"

// The recording tests that work the engine's own controls while it records.
// Each answers the mode's exit status.
namespace quorbel::diagnostics {

int runSilenceTest(const DiagnosticContext& ctx);
int runHoldTest(const DiagnosticContext& ctx);
int runPauseTest(const DiagnosticContext& ctx);
int runMuteTest(const DiagnosticContext& ctx, double seconds);

// The verdicts, apart from the recording.
bool silencePasses(bool anchorAlive, std::int64_t hardwareFrames, double seconds, bool writeFailed);
bool holdPasses(double seconds, bool writeFailed, bool released, int rebuilds);
bool pausePasses(double seconds);
bool mutePasses(float micMax, float sysMax);

}  // namespace quorbel::diagnostics
