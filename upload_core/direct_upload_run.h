#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "upload_core/decide_upload.h"
#include "upload_core/direct_upload_types.h"
#include "upload_core/ingest_client.h"
#include "upload_core/part_sender.h"
#include "upload_core/upload_journal_store.h"

namespace quorbel::upload {

// Everything a direct upload run reaches outside itself. Every closure may be
// called from the run's thread; the part ports also from the part sender's
// workers. The blocking ones (grant, complete, sha256, sleep, the part PUTs)
// block the caller until they are done.
struct DirectUploadPorts {
  // A grant for (size, object key, upload id); empty key and id ask for a new
  // upload. Status 0: no HTTP reply.
  std::function<IngestResponse(std::int64_t size, const std::string& objectKey,
                               const std::string& uploadId)>
      grant;
  // Assembly of (object key, upload id, sha256, size).
  std::function<IngestResponse(const std::string& objectKey, const std::string& uploadId,
                               const std::string& sha256, std::int64_t size)>
      complete;
  // Handed to the part sender; its onDefect is replaced by the run's own.
  PartSenderPorts parts;
  // The whole file's lowercase hex digest; throws when it cannot be taken.
  // Called on a thread of the run's own, beside the grant and the part PUTs;
  // the run does not end before it has returned, so it takes the run's stop
  // and ends early (with any error) once that is requested.
  std::function<std::string(std::stop_token)> sha256;
  // The file's size now; nothing when it cannot be read.
  std::function<std::optional<std::int64_t>()> fileSize;
  std::function<void(std::int64_t seconds)> sleep;
  // Whole seconds, on the scale of a grant's lifetime.
  std::function<std::int64_t()> now;
  // A fault that repeating will not cure; never changes the run's course.
  std::function<void(const std::string& text)> onDefect;
  // Once requested, the run ends at its next step with "upload_stopped":
  // a reply cut short by it is never taken for the server's word, and what
  // the journal holds stays for the next run. The part sender gets it too.
  std::stop_token stop;
};

// Delivers one file of `size` bytes through granted parts, resumable through
// the journal. Returns delivered or fall back to the single-file upload;
// throws DirectUploadError, and lets the sha256 port's errors and the
// decision function's errors outside a reply pass through.
DirectUploadResult runDirectUpload(std::int64_t size, const UploadJournalStore& journal,
                                   const DirectUploadPorts& ports,
                                   const DecideUploadFn& decide = decideUpload);

}  // namespace quorbel::upload
