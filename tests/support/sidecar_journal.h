#pragma once

#include <filesystem>

#include "upload_core/upload_journal_store.h"

namespace quorbel::test {

// A journal kept under "upload" in a JSON sidecar file, as the recordings
// store keeps it: other keys survive, and every save replaces the file
// atomically, so a process killed at any moment leaves a readable sidecar.
upload::UploadJournalStore sidecarJournalStore(const std::filesystem::path& sidecar);

}  // namespace quorbel::test
