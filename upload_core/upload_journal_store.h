#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "upload_core/decision_types.h"
#include "upload_core/direct_upload_types.h"
#include "upload_core/upload_journal_record.h"

namespace quorbel::upload {

// The result of loading a recording's journal record.
struct JournalRead {
  enum class Kind { found, absent, unreadable };
  Kind kind = Kind::absent;
  UploadJournalRecord record;  // with found

  static JournalRead found(UploadJournalRecord r) { return {Kind::found, std::move(r)}; }
  static JournalRead absent() { return {Kind::absent, {}}; }
  static JournalRead unreadable() { return {Kind::unreadable, {}}; }
};

// The result of the user's request to send a refused recording again.
struct ManualResend {
  enum class Kind { wait, locked, taken, noJournal, notRefused };
  Kind kind = Kind::noJournal;
  std::int64_t seconds = 0;  // with wait and locked

  bool operator==(const ManualResend&) const = default;
};

// How much a journal write must withstand. `progress` is what a lost write
// only repeats (the pair, the parts, the digest: the server still knows what
// it holds); `lasting` is what a lost write turns into a file sent twice or
// never: the receipt, a refusal, a claimed manual resend (its attempt number
// names a new recording on the server). Those must outlast a power cut.
enum class JournalWrite { progress, lasting };

// One recording's journal, reached through two closures over its sidecar.
// Every operation is a whole load-change-save. The operations of all stores
// built for the same sidecar key run one at a time, so the part workers and
// the main thread never lose each other's changes.
class UploadJournalStore {
 public:
  using LoadRaw = std::function<JournalRead()>;
  using Save = std::function<bool(const UploadJournalRecord&, JournalWrite)>;

  // `sidecarKey` names the sidecar (its path); stores with equal keys share
  // one gate. An empty key gives this store (and its copies) a gate of its own.
  UploadJournalStore(LoadRaw loadRaw, Save save, const std::string& sidecarKey = {});

  UploadJournalRecord start(std::int64_t size) const;
  std::optional<UploadJournalRecord> read() const;
  void forgetPair() const;
  void rememberSha256(const std::string& hex) const;
  void rememberPair(const std::string& objectKey, const std::string& uploadId) const;
  // The receipt, and the upload pair it closes forgotten, in one write.
  bool markDelivered(bool mayDeleteCopy) const;
  bool markRejected(const std::string& code) const;
  // True only when the part was newly recorded and written.
  bool notePart(std::int64_t part) const;
  ManualResend claimManualResend(std::int64_t now) const;

  // Runs `change` on the stored record under the gate and saves it when the
  // change returns true. False when there is no record or the save failed.
  bool edit(const std::function<bool(UploadJournalRecord&)>& change,
            JournalWrite write = JournalWrite::progress) const;

 private:
  std::optional<UploadJournalRecord> loadRecord() const;
  bool save(const UploadJournalRecord& record, JournalWrite write) const;

  LoadRaw loadRaw_;
  Save save_;
  std::shared_ptr<std::mutex> gate_;
};

// A stored refusal for a file of this size, as the error that stops an upload.
std::optional<DirectUploadError> journalRefusal(const std::optional<UploadJournalRecord>& record,
                                                std::int64_t size);
// A confirmed delivery of a file of this size.
std::optional<DirectUploadResult> journalReceipt(const std::optional<UploadJournalRecord>& record,
                                                 std::int64_t size);
UploadJournal machineJournal(const std::optional<UploadJournalRecord>& record);
bool journalMatchesFile(const std::optional<UploadJournalRecord>& record, std::int64_t size,
                        const std::optional<std::string>& sha256);
// A refusal of the single-file upload, as a refusal code.
std::optional<std::string> legacyRefusalCode(std::int64_t status, const std::string& body);

}  // namespace quorbel::upload
