#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "upload_core/direct_upload_run.h"
#include "upload_core/ingest_client.h"
#include "upload_core/part_sender.h"
#include "upload_core/upload_journal_store.h"
#include "upload_core/upload_timer.h"

namespace quorbel::test {

// Copies `size` bytes at `offset` of `source` into a new 0600 file.
bool cutSlice(const std::filesystem::path& source, std::int64_t offset, std::int64_t size,
              const std::filesystem::path& slice);

// Part ports as the uploader wires them: each part is cut into a temporary
// file in `sliceDir`, sent with IngestClient::putPart and deleted; waits go
// to `timer`; acknowledged parts are noted in `journal`.
upload::PartSenderPorts filePartPorts(const upload::IngestClient& client,
                                      const std::filesystem::path& file,
                                      const std::filesystem::path& sliceDir,
                                      const upload::UploadJournalStore& journal,
                                      upload::UploadTimer& timer,
                                      std::function<void(const std::string&)> onDefect = {});

// Every port of a direct run wired as the uploader wires them, over a plain
// ingest client: parts cut into `sliceDir`, waits and time from `timer`.
upload::DirectUploadPorts directPorts(const upload::IngestClient& client,
                                      const std::filesystem::path& file,
                                      const std::filesystem::path& sliceDir,
                                      const upload::UploadJournalStore& journal,
                                      upload::UploadTimer& timer, const std::string& token = "tok");

}  // namespace quorbel::test
