#pragma once

#include <filesystem>
#include <memory>

#include "desktop/diagnostics/ax_probes.h"

namespace quorbel::platform {
class SerialQueue;
}

namespace quorbel::diagnostics {

// Runs the decision core's session watcher for `seconds`, fed as the tray's
// poll feeds it (the browser holding the microphone, whether it plays, its
// tabs), and writes one JSON report of what the core made of it. Tab reads
// run on `readerQueue` (a queue of their own when null). The report is the
// result; the status is always 0.
int runSiteTest(const AxProbeContext& p, double seconds, const std::filesystem::path& out,
                std::shared_ptr<platform::SerialQueue> readerQueue = nullptr);

}  // namespace quorbel::diagnostics
