#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorbel {

// Leaves a crash report on disk when the process dies of a fatal signal, to
// be sent at the next start. The report is prepared ahead of time (release,
// tags, user, breadcrumbs); the signal handler only adds the signal and the
// time, writing with async-signal-safe calls into a file made 0600 under a
// temporary name and renamed into place once complete.
namespace CrashRecorder {

// Creates the folder (0700) and installs the handlers for SIGSEGV, SIGBUS,
// SIGILL, SIGFPE and SIGABRT. After writing, the handler hands the signal to
// whatever handled it before, so the process still ends as it would have.
bool install(const std::filesystem::path& folder);
// Restores the previous handlers; no report is written afterwards.
void uninstall();
// The event to write on a crash, without exception and timestamp. It must
// be an object holding "event_id". Too large a template loses breadcrumbs.
void setTemplate(const nlohmann::json& event);

// Finished crash reports waiting in `folder`, oldest first; leftovers of an
// interrupted write are removed.
std::vector<std::filesystem::path> pending(const std::filesystem::path& folder);

}  // namespace CrashRecorder

}  // namespace quorbel
