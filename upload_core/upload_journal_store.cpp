#include "upload_core/upload_journal_store.h"

#include <algorithm>
#include <map>

#include "upload_core/upload_rules.h"

namespace quorbel::upload {

namespace {

// One gate per sidecar key, alive while some store for that key is.
std::shared_ptr<std::mutex> gateFor(const std::string& key) {
  if (key.empty()) return std::make_shared<std::mutex>();
  static std::mutex registryMutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard lock(registryMutex);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  auto& slot = registry[key];
  if (auto gate = slot.lock()) return gate;
  auto gate = std::make_shared<std::mutex>();
  slot = gate;
  return gate;
}

}  // namespace

UploadJournalStore::UploadJournalStore(LoadRaw loadRaw, Save save, const std::string& sidecarKey)
    : loadRaw_(std::move(loadRaw)), save_(std::move(save)), gate_(gateFor(sidecarKey)) {}

std::optional<UploadJournalRecord> UploadJournalStore::loadRecord() const {
  JournalRead read = loadRaw_();
  if (read.kind != JournalRead::Kind::found) return std::nullopt;
  return std::move(read.record);
}

bool UploadJournalStore::save(const UploadJournalRecord& record, JournalWrite write) const {
  // Every write replaces the whole record: one that carries a lasting fact
  // on must be as lasting as the fact, or a power cut right after it loses
  // the fact with it.
  const bool carriesLasting =
      record.delivered || !record.rejected.empty() || record.manualAttempt != 0;
  return save_(record, carriesLasting ? JournalWrite::lasting : write);
}

bool UploadJournalStore::edit(const std::function<bool(UploadJournalRecord&)>& change,
                              JournalWrite write) const {
  std::lock_guard lock(*gate_);
  auto record = loadRecord();
  if (!record) return false;
  if (!change(*record)) return false;
  return save(*record, write);
}

UploadJournalRecord UploadJournalStore::start(std::int64_t size) const {
  std::lock_guard lock(*gate_);
  JournalRead read = loadRaw_();
  if (read.kind == JournalRead::Kind::found && read.record.size == size) return read.record;
  auto fresh = UploadJournalRecord::fresh(size);
  // A sidecar that exists but cannot be read is never overwritten here.
  if (read.kind != JournalRead::Kind::unreadable) save(fresh, JournalWrite::progress);
  return fresh;
}

std::optional<UploadJournalRecord> UploadJournalStore::read() const {
  std::lock_guard lock(*gate_);
  return loadRecord();
}

void UploadJournalStore::forgetPair() const {
  edit([](UploadJournalRecord& r) {
    r.objectKey.clear();
    r.uploadId.clear();
    r.doneParts.clear();
    return true;
  });
}

void UploadJournalStore::rememberSha256(const std::string& hex) const {
  edit([&](UploadJournalRecord& r) {
    r.sha256 = hex;
    return true;
  });
}

void UploadJournalStore::rememberPair(const std::string& objectKey,
                                      const std::string& uploadId) const {
  edit([&](UploadJournalRecord& r) {
    r.objectKey = objectKey;
    r.uploadId = uploadId;
    return true;
  });
}

bool UploadJournalStore::markDelivered(bool mayDeleteCopy) const {
  return edit([&](UploadJournalRecord& r) {
    r.delivered = true;
    r.deliveredMayDelete = mayDeleteCopy;
    r.objectKey.clear();
    r.uploadId.clear();
    r.doneParts.clear();
    return true;
  }, JournalWrite::lasting);
}

bool UploadJournalStore::markRejected(const std::string& code) const {
  return edit([&](UploadJournalRecord& r) {
    r.rejected = code;
    return true;
  }, JournalWrite::lasting);
}

bool UploadJournalStore::notePart(std::int64_t part) const {
  std::lock_guard lock(*gate_);
  auto record = loadRecord();
  if (!record) return false;
  auto& done = record->doneParts;
  if (std::find(done.begin(), done.end(), part) != done.end()) {
    save(*record, JournalWrite::progress);
    return false;
  }
  done.push_back(part);
  std::sort(done.begin(), done.end());
  return save(*record, JournalWrite::progress);
}

ManualResend UploadJournalStore::claimManualResend(std::int64_t now) const {
  using Kind = ManualResend::Kind;
  std::lock_guard lock(*gate_);
  auto record = loadRecord();
  if (!record) return {Kind::noJournal, 0};
  if (record->rejected.empty()) return {Kind::notRefused, 0};

  const Resend verdict = resendVerdict(record->resendLadder(), now);
  if (verdict.kind == Resend::Kind::wait) return {Kind::wait, verdict.seconds};
  if (verdict.kind == Resend::Kind::locked) return {Kind::locked, verdict.seconds};

  const ResendLadder ladder = resendTaken(record->resendLadder(), now);
  record->manualResends = ladder.taken;
  record->manualNextAt = ladder.nextAt;
  record->manualLocked = ladder.locked;
  // The attempt number feeds the server-side idempotency key: it must move on,
  // and a count at the top of the range cannot.
  if (__builtin_add_overflow(record->manualAttempt, 1, &record->manualAttempt)) {
    return {Kind::noJournal, 0};
  }
  record->rejected.clear();
  record->objectKey.clear();
  record->uploadId.clear();
  record->doneParts.clear();
  save(*record, JournalWrite::lasting);

  const auto written = loadRecord();
  if (!written || written->manualAttempt != record->manualAttempt) return {Kind::noJournal, 0};
  return {Kind::taken, 0};
}

std::optional<DirectUploadError> journalRefusal(const std::optional<UploadJournalRecord>& record,
                                                std::int64_t size) {
  if (!record || record->size != size || record->rejected.empty()) return std::nullopt;
  return DirectUploadError(record->rejected, userMessageRuFor(record->rejected), 0, true);
}

std::optional<DirectUploadResult> journalReceipt(const std::optional<UploadJournalRecord>& record,
                                                 std::int64_t size) {
  if (!record || !record->delivered || record->size != size) return std::nullopt;
  return DirectUploadResult::delivered(record->deliveredMayDelete, "");
}

UploadJournal machineJournal(const std::optional<UploadJournalRecord>& record) {
  UploadJournal view;
  if (!record) return view;
  view.present = true;
  view.hasPair = !record->objectKey.empty() && !record->uploadId.empty();
  view.objectKey = record->objectKey;
  view.uploadId = record->uploadId;
  view.sha256 = record->sha256;
  view.size = record->size;
  view.doneParts = record->doneParts;
  return view;
}

bool journalMatchesFile(const std::optional<UploadJournalRecord>& record, std::int64_t size,
                        const std::optional<std::string>& sha256) {
  if (!record || record->size != size) return false;
  if (!sha256 || record->sha256.empty()) return true;
  return *sha256 == record->sha256;
}

std::optional<std::string> legacyRefusalCode(std::int64_t status, const std::string& body) {
  const auto& bodies = UploadRules::ingestRefusalBodies();
  const auto byBody = bodies.find(trimWhitespace(body));
  if (byBody == bodies.end()) return std::nullopt;
  const auto byStatus = terminalRefusalCode(status);
  if (!byStatus || *byStatus != byBody->second) return std::nullopt;
  return byStatus;
}

}  // namespace quorbel::upload
