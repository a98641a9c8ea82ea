#pragma once

#include <cstdint>

#include "desktop/diagnostics/diagnostic_context.h"

// The two ends of a recording's way to disk: the AAC writer fed a tone whose
// source rate changes half-way, and a real recording into the store.
namespace quorbel::diagnostics {

int runWriterTest(const DiagnosticContext& ctx);
int runStoreRec(const DiagnosticContext& ctx, double seconds);

bool writerPasses(double seconds, std::int64_t bytes, bool failed);

}  // namespace quorbel::diagnostics
