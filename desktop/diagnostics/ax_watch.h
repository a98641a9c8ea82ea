#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/detection/mic_monitor.h"
#include "desktop/diagnostics/ax_probes.h"

namespace quorbel::diagnostics {

// The browser process that holds the microphone, if one does.
std::optional<MicHolder> browserHolder(const AxProbeContext& p);

// One read of the running Chrome's tabs and address bar by the browser-tab
// reader. 0, or 2 when not trusted or Chrome does not run.
int runAxDump(const AxProbeContext& p, const std::filesystem::path& out);

// Re-reads a browser window for `seconds` and records each change of the
// microphone holder, the active tab and the address bar. Always 0.
int runAxWatch(const AxProbeContext& p, const std::string& bundle, double seconds,
               const std::filesystem::path& out);

}  // namespace quorbel::diagnostics
