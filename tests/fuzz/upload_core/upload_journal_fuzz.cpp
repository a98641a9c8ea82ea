// A recording's sidecar is a file that may be damaged or written by an older
// build: its upload journal record is read back from any bytes. The sidecar
// reader and the upload library must agree on what decodes and on what it
// says, a record must survive its own write, and the journal's operations on
// it must keep the sidecar's other fields.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/capture/recording_meta.h"
#include "desktop/capture/sidecar_file.h"
#include "upload_core/upload_journal_store.h"

using namespace quorbel;
using upload::JournalRead;
using upload::UploadJournalRecord;
using upload::UploadJournalStore;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Made once and never destroyed, so that the folder can still be removed
// at exit.
const std::filesystem::path& recording() {
  static const auto* path = [] {
    std::string folder =
        (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : std::filesystem::temp_directory_path().string()) +
        "/journal-fuzz-XXXXXX";
    check(::mkdtemp(folder.data()) != nullptr);
    auto* made = new std::filesystem::path(std::filesystem::path(folder) / "call.m4a");
    std::atexit([] { std::filesystem::remove_all(recording().parent_path()); });
    return made;
  }();
  return *path;
}

// The reader and the library agree on one JSON value.
void agree(const nlohmann::json& json) {
  const auto fields = readJournalFields(json);
  const auto record = UploadJournalRecord::fromJson(json);
  check(fields.has_value() == record.has_value());
  if (!record) return;
  check(fields->size == record->size);
  check(fields->delivered == record->delivered);
  check(fields->rejected == record->rejected);
  check(fields->manualAttempt == record->manualAttempt);
  const auto refusal = upload::journalRefusal(record, record->size);
  const auto code = journalRefusalCode(fields, record->size);
  check(refusal.has_value() == code.has_value());
  if (refusal) check(refusal->code() == *code);
  check(UploadJournalRecord::fromJson(record->toJson()) == record);
}

// The sidecar's fields other than the journal.
bool sameBesideJournal(RecordingMeta a, RecordingMeta b) {
  a.upload.reset();
  b.upload.reset();
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto json = nlohmann::json::parse(bytes, nullptr, false); !json.is_discarded()) {
    agree(json);
    if (json.is_object()) {
      if (auto it = json.find("upload"); it != json.end()) agree(*it);
    }
  }

  const auto& file = recording();
  {
    std::ofstream out(sidecarPath(file), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const auto before = readMeta(file);
  const JournalRaw raw = loadJournalRaw(file);
  check((raw.kind == JournalRaw::Kind::found) == (before && before->upload.has_value()));
  if (raw.kind != JournalRaw::Kind::found) return 0;
  const auto stored = UploadJournalRecord::fromJson(raw.record);
  check(stored.has_value());

  UploadJournalStore journal(
      [&file] {
        const JournalRaw now = loadJournalRaw(file);
        if (now.kind != JournalRaw::Kind::found) return JournalRead::absent();
        auto record = UploadJournalRecord::fromJson(now.record);
        return record ? JournalRead::found(*record) : JournalRead::absent();
      },
      [&file](const UploadJournalRecord& record, upload::JournalWrite) {
        return saveJournal(file, record.toJson());
      });

  check(journal.read() == stored);
  const std::int64_t part = stored->doneParts.empty() ? 1 : stored->doneParts.back();
  journal.notePart(part);
  auto noted = journal.read();
  check(noted.has_value());
  check(std::find(noted->doneParts.begin(), noted->doneParts.end(), part) != noted->doneParts.end());
  journal.claimManualResend(stored->manualNextAt);
  journal.markRejected("fuzz_refused");
  check(journal.read()->rejected == "fuzz_refused");

  const auto after = readMeta(file);
  check(after.has_value());
  check(sameBesideJournal(*before, *after));
  return 0;
}
