#include <filesystem>

#include "desktop/capture/recordings_store.h"
#include "desktop/capture/sidecar_file.h"

namespace quorbel {

using upload::JournalRead;
using upload::UploadJournalRecord;

upload::UploadJournalStore RecordingsStore::uploadJournal(const std::filesystem::path& url) const {
  auto load = [url]() -> JournalRead {
    const JournalRaw raw = loadJournalRaw(url);
    switch (raw.kind) {
      case JournalRaw::Kind::unreadable:
        return JournalRead::unreadable();
      case JournalRaw::Kind::absent:
        return JournalRead::absent();
      case JournalRaw::Kind::found:
        break;
    }
    // The sidecar reader and the library agree on what decodes; a record
    // that still does not is no journal.
    auto record = UploadJournalRecord::fromJson(raw.record);
    return record ? JournalRead::found(std::move(*record)) : JournalRead::absent();
  };
  auto save = [url](const UploadJournalRecord& record, upload::JournalWrite write) {
    return quorbel::saveJournal(url, record.toJson(),
                                write == upload::JournalWrite::lasting ? SidecarWrite::durable
                                                                       : SidecarWrite::replaceOnly);
  };
  std::error_code ec;
  auto key = std::filesystem::absolute(sidecarPath(url), ec);
  return upload::UploadJournalStore(load, save, (ec ? sidecarPath(url) : key).string());
}

}  // namespace quorbel
