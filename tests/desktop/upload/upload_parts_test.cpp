// The uploader's small pieces on their own: part slices on real files, the
// refusal codes and what a failure means for the user, the upload status's
// memory of announcements, the memory figures, the journal's two readers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/capture/recording_meta.h"
#include "desktop/capture/recordings_store.h"
#include "desktop/capture/sidecar_file.h"
#include "desktop/services/api_error.h"
#include "desktop/services/loc.h"
#include "desktop/upload/part_slice.h"
#include "desktop/upload/upload_block.h"
#include "desktop/upload/upload_status.h"
#include "desktop/upload/uploader.h"
#include "platform/runloop/clock.h"
#include "tests/support/dot_zero_digits.h"
#include "tests/support/temp_dir.h"
#include "upload_core/upload_journal_record.h"
#include "upload_core/upload_rules.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;
using Notice = UploadBlocks::Notice;
using Reason = UploadStatusSink::Reason;
using upload::DirectUploadError;

// ---- part slices ----

TEST(PartSlice, CutsExactlyTheRangeIntoAPrivateFile) {
  test::TempDir dir;
  const auto source = dir / "rec.m4a";
  test::writeFile(source, "0123456789");
  const auto slices = dir / "parts";
  const auto made = PartSlice::make(source, 3, 4, slices);
  ASSERT_TRUE(std::holds_alternative<fs::path>(made));
  const auto slice = std::get<fs::path>(made);
  EXPECT_EQ(test::readFile(slice), "3456");
  EXPECT_EQ(slice.filename().string().rfind("part-", 0), 0u);
  EXPECT_EQ(slice.extension(), ".bin");
  struct stat st {};
  ASSERT_EQ(::stat(slice.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(slices.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An empty part is a valid, empty slice.
  const auto empty = PartSlice::make(source, 10, 0, slices);
  ASSERT_TRUE(std::holds_alternative<fs::path>(empty));
  EXPECT_EQ(fs::file_size(std::get<fs::path>(empty)), 0u);
}

TEST(PartSlice, FailuresLeaveNoSliceBehind) {
  test::TempDir dir;
  const auto source = dir / "rec.m4a";
  test::writeFile(source, "0123456789");
  const auto slices = dir / "parts";
  fs::create_directories(slices);
  ::chmod(slices.c_str(), 0755);  // an existing folder is narrowed
  struct Case {
    const char* name;
    fs::path source;
    std::int64_t offset, size;
    PartSliceError expected;
  };
  const Case cases[] = {
      {"short", source, 6, 8, PartSliceError::shortRead(4)},
      {"past the end", source, 20, 1, PartSliceError::shortRead(0)},
      {"missing", dir / "gone.m4a", 0, 1, PartSliceError::sourceMissing()},
      {"a folder", dir.path(), 0, 1, PartSliceError::io("read", EISDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = PartSlice::make(c.source, c.offset, c.size, slices);
    ASSERT_TRUE(std::holds_alternative<PartSliceError>(made));
    EXPECT_EQ(std::get<PartSliceError>(made), c.expected);
    EXPECT_TRUE(fs::is_empty(slices));
  }
  struct stat st {};
  ASSERT_EQ(::stat(slices.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PartSlice, SweepEmptiesTheFolderButNeverFollowsALink) {
  test::TempDir dir;
  const auto slices = dir / "parts";
  fs::create_directories(slices / "sub");
  test::writeFile(slices / "part-A.bin", "a");
  test::writeFile(slices / "other", "b");
  EXPECT_EQ(PartSlice::sweep(slices), 3);
  EXPECT_TRUE(fs::is_empty(slices));
  EXPECT_EQ(PartSlice::sweep(dir / "missing"), 0);

  // A planted link in place of the folder: its target is left alone.
  const auto victim = dir / "victim";
  fs::create_directories(victim);
  test::writeFile(victim / "precious", "keep");
  const auto planted = dir / "planted";
  fs::create_directory_symlink(victim, planted);
  EXPECT_EQ(PartSlice::sweep(planted), 0);
  EXPECT_TRUE(fs::exists(victim / "precious"));
  // Nor is a slice cut into it.
  EXPECT_TRUE(std::holds_alternative<PartSliceError>(PartSlice::make(dir / "x", 0, 0, planted)));
  EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
}

TEST(PartSlice, ASweepLeavesTheFolderAloneWhileASliceIsInFlight) {
  // Another copy of the application sending a part from the same folder:
  // the lock is the folder's, so a second handle on it here stands for that
  // copy exactly.
  test::TempDir dir;
  const auto source = dir / "rec.m4a";
  test::writeFile(source, "0123456789");
  const auto slices = dir / "parts";
  std::optional<fs::path> made;
  {
    const PartSlice::InFlight sending(slices);
    auto slice = PartSlice::make(source, 2, 4, slices);
    ASSERT_TRUE(std::holds_alternative<fs::path>(slice));
    made = std::get<fs::path>(slice);
    EXPECT_EQ(PartSlice::sweep(slices), 0);
    EXPECT_EQ(test::readFile(*made), "2345") << "the slice being sent is still whole";
  }
  EXPECT_EQ(PartSlice::sweep(slices), 1) << "once nothing is in flight, a leftover goes";
  EXPECT_FALSE(fs::exists(*made));
}

TEST(PartSlice, TheFolderIsInsideTheUsersPrivateTemporaryFolder) {
  const auto folder = PartSlice::dir();
  EXPECT_EQ(folder.filename(), "quorbel-parts");
  struct stat st {};
  ASSERT_EQ(::lstat(folder.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// ---- refusals ----

TEST(UploadBlock, RawValuesAndParsedBodies) {
  EXPECT_EQ(rawValue(UploadBlock::dailyLimit), "quota_transcribe_exhausted");
  EXPECT_EQ(uploadBlockFromRaw("storage_full"), UploadBlock::storageFull);
  EXPECT_EQ(uploadBlockFromRaw(""), UploadBlock::unknown);
  EXPECT_EQ(uploadBlockFromRaw("Storage_Full"), std::nullopt);
  const std::pair<const char*, UploadBlock> bodies[] = {
      {R"({"error":{"code":"storage_full"}})", UploadBlock::storageFull},
      {R"({"error":{"code":"not_media","x":1},"y":2})", UploadBlock::notMedia},
      {R"({"error":{}})", UploadBlock::unknown},
      {R"({"error":{"code":"weird"}})", UploadBlock::unknown},
      {R"({"error":{"code":"STORAGE_FULL"}})", UploadBlock::unknown},
      {"not json", UploadBlock::unknown},
      {"", UploadBlock::unknown},
  };
  for (const auto& [body, block] : bodies) EXPECT_EQ(UploadBlocks::parse(body), block) << body;
}

TEST(UploadBlock, WhatAFailedUploadMeansForTheUser) {
  using E = DirectUploadError;
  struct Case {
    const char* name;
    std::int64_t status;
    std::string body;
    std::optional<E> refusal;
    Notice expected;
  };
  const Case cases[] = {
      {"402 reads the body", 402, R"({"error":{"code":"subscription_required"}})", {},
       Notice::blocked(UploadBlock::subscription)},
      {"401 without a code", 401, "", {}, Notice::unauthorized()},
      {"500", 500, "", {}, Notice::notRefused()},
      {"legacy 413", 413, "file exceeds size limit", {}, Notice::blocked(UploadBlock::fileTooLarge)},
      {"legacy 413, other body", 413, "nope", {}, Notice::notRefused()},
      {"named code", 0, "", E("not_media", "", 500, false), Notice::blocked(UploadBlock::notMedia)},
      {"terminal, unnamed", 0, "", E("weird_refusal", "", 0, true),
       Notice::blocked(UploadBlock::terminal)},
      {"empty code, terminal", 0, "", E("", "", 0, true), Notice::blocked(UploadBlock::terminal)},
      {"empty code, 401", 0, "", E("", "", 401, false), Notice::unauthorized()},
      {"empty code, other", 0, "", E("", "", 500, false), Notice::notRefused()},
      // A failed try names no refusal: no rejection is announced.
      {"retry later", 0, "", E("upload_retry_later", "", 0, false), Notice::notRefused()},
      {"transport", 0, "", E("upload_transport", "", 0, false), Notice::notRefused()},
      {"stalled", 0, "", E("upload_stalled", "", 0, false), Notice::notRefused()},
      {"ingest 401", 0, "", E("upload_unauthorized", "", 401, false), Notice::unauthorized()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UploadBlocks::notice(c.status, c.body, c.refusal), c.expected) << c.name;
  }
}

TEST(UploadBlock, TextsComeFromTheTables) {
  for (int b = 0; b <= static_cast<int>(UploadBlock::unknown); ++b) {
    const auto block = static_cast<UploadBlock>(b);
    for (const auto& lang : {"en", "ru"}) {
      const std::string key = "block." + std::string(caseName(block));
      EXPECT_NE(Loc::lookup(key + "Title", lang), key + "Title") << key;
      EXPECT_NE(Loc::lookup(key + "Body", lang), key + "Body") << key;
      EXPECT_NE(Loc::lookup(key + "Short", lang), key + "Short") << key;
    }
  }
  EXPECT_EQ(Loc::lookup("block.fileTooLargeTitle", "en"), "Recording not sent: file exceeds your plan");
  EXPECT_EQ(Loc::lookup("block.subscriptionTitle", "ru"), "Запись не отправлена: нужен платный тариф");
}

// ---- upload status ----

struct StatusFixture : ::testing::Test {
  platform::ManualClock clock;
  std::vector<std::string> posted;
  std::vector<UploadBlock> events;
  UploadStatus status{UploadStatus::Environment{
      &clock, [this](const std::string& t, const std::string&) { posted.push_back(t); },
      [] { return 3; }, [this](UploadBlock block, int) { events.push_back(block); }}};
  const fs::path a = "/q/a.m4a";
  const fs::path b = "/q/b.m4a";
};

TEST_F(StatusFixture, EachRefusalIsAnnouncedOnce) {
  EXPECT_TRUE(status.blocked(UploadBlock::storageFull, std::nullopt));
  EXPECT_FALSE(status.blocked(UploadBlock::storageFull, std::nullopt));
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(posted.size(), 1u);
  // Per-file refusals differ by file; the others carry none.
  EXPECT_TRUE(status.blocked(UploadBlock::fileTooLarge, a));
  EXPECT_TRUE(status.blocked(UploadBlock::fileTooLarge, b));
  EXPECT_FALSE(status.blocked(UploadBlock::storageFull, a));
  EXPECT_EQ(status.reason(), (Reason{UploadBlock::storageFull, std::nullopt}));
}

TEST_F(StatusFixture, SuccessesClearWhatTheyShould) {
  status.blocked(UploadBlock::storageFull, std::nullopt);
  status.succeeded(b);
  EXPECT_FALSE(status.reason());
  EXPECT_TRUE(status.notified().empty());
  EXPECT_TRUE(status.lastSuccessAt());

  status.blocked(UploadBlock::notMedia, a);
  status.succeeded(b);
  EXPECT_EQ(status.reason(), (Reason{UploadBlock::notMedia, a}));
  status.succeeded(a);
  EXPECT_FALSE(status.reason());
}

TEST_F(StatusFixture, SweepDropsRefusalsOfFilesThatLeftTheQueue) {
  status.blocked(UploadBlock::notMedia, a);
  status.sweepReasons({b});
  EXPECT_FALSE(status.reason());
  EXPECT_TRUE(status.notified().empty());
  status.blocked(UploadBlock::dailyLimit, std::nullopt);
  status.sweepReasons({});
  EXPECT_EQ(status.reason(), (Reason{UploadBlock::dailyLimit, std::nullopt}));
}

TEST_F(StatusFixture, DeliveryNotesAreAnnouncedOncePerPass) {
  EXPECT_TRUE(status.delivered("t", "one"));
  EXPECT_FALSE(status.delivered("t", "one"));
  EXPECT_TRUE(status.delivered("t", "two"));
  EXPECT_EQ(status.deliveredNote(), "two");
  status.resetDelivered();
  EXPECT_FALSE(status.deliveredNote());
  EXPECT_TRUE(status.delivered("t", "one"));
}

TEST_F(StatusFixture, ReportTurnsFailuresIntoNoticesOrClearsStaleOnes) {
  status.blocked(UploadBlock::storageFull, std::nullopt);
  // A server error clears a refusal that names no file...
  auto r = Uploader::report(ApiError(500, ""), a, status);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.reason, "");
  EXPECT_FALSE(status.reason());
  // ...a 401 without a code leaves the status alone...
  status.blocked(UploadBlock::storageFull, std::nullopt);
  Uploader::report(ApiError(401, ""), a, status);
  EXPECT_TRUE(status.reason());
  // ...and a per-file refusal stays through a network blip.
  status.blocked(UploadBlock::notMedia, a);
  r = Uploader::report(DirectUploadError("upload_transport", "", 0, false), b, status);
  EXPECT_EQ(r.reason, "upload_transport");
  EXPECT_EQ(status.reason(), (Reason{UploadBlock::notMedia, a}));
  r = Uploader::report(DirectUploadError("file_too_large", "", 0, true), b, status);
  EXPECT_EQ(r.reason, "file_too_large");
  EXPECT_EQ(status.reason(), (Reason{UploadBlock::fileTooLarge, b}));
  r = Uploader::report(ApiError(402, R"({"error":{"code":"storage_full"}})"), std::nullopt, status);
  EXPECT_EQ(r.reason, "storage_full");
  r = Uploader::report(std::runtime_error("no token"), a, status);
  EXPECT_EQ(r.status, 0);
}

TEST_F(StatusFixture, ADeliveryMessageIsShownOnlyWhenCopiesAreDeleted) {
  const std::string kept = upload::userMessageRuFor("local_copy_kept");
  ASSERT_FALSE(kept.empty());
  EXPECT_FALSE(Uploader::tellDelivered(kept, false, status));
  EXPECT_FALSE(Uploader::tellDelivered("", true, status));
  EXPECT_TRUE(Uploader::tellDelivered(kept, true, status));
  EXPECT_EQ(status.deliveredNote(), Loc::string("upload.copyKeptBody"));
  EXPECT_EQ(posted.back(), Loc::string("upload.deliveredTitle"));
}

// ---- titles ----

TEST(UploaderTitle, NameFromTheSidecarElseUntitledWithTheDate) {
  test::TempDir dir;
  const platform::ManualClock clock;  // 2027-01-15
  const auto named = dir / "rec-a.m4a";
  test::writeFile(named, "x");
  writeMeta(RecordingMeta{.name = "Weekly sync"}, named);
  const auto title = Uploader::autoTitle(named, "en", clock);
  EXPECT_EQ(title.rfind("Weekly sync \u00B7 ", 0), 0u) << title;

  // No sidecar, an empty name: the untitled text, capitalised word by word.
  const auto bare = dir / "rec-b.m4a";
  test::writeFile(bare, "x");
  writeMeta(RecordingMeta{}, dir / "rec-c.m4a");
  for (const auto& file : {bare, dir / "rec-c.m4a"}) {
    const auto untitled = Uploader::autoTitle(file, "en", clock);
    EXPECT_EQ(untitled.rfind("Recording \u00B7 ", 0) == 0 || Loc::effective() != "en", true)
        << untitled;
  }
  // No creation date to read: the clock's day, in the language asked for.
  const auto gone = Uploader::autoTitle(dir / "gone.m4a", "en", clock);
  EXPECT_NE(gone.find("2027"), std::string::npos) << gone;
  EXPECT_NE(gone.find("Jan"), std::string::npos) << gone;
  const auto russian = Uploader::autoTitle(dir / "gone.m4a", "ru", clock);
  EXPECT_NE(russian.find("янв"), std::string::npos) << russian;
}

// In every language: where the date comes in Arabic-Indic or Persian
// digits, a dash sets it off from the name, never a middle dot.
TEST(UploaderTitle, NoMiddleDotBesideDigitsWrittenWithADotZero) {
  test::TempDir dir;
  const platform::ManualClock clock;
  const auto named = dir / "rec-a.m4a";
  test::writeFile(named, "x");
  writeMeta(RecordingMeta{.name = "Weekly sync"}, named);
  std::set<std::string> dotZeroLanguages;
  for (const auto& [language, table] : Loc::dicts()) {
    SCOPED_TRACE(language);
    const std::string title = Uploader::autoTitle(named, language, clock);
    EXPECT_FALSE(test::middleDotBesideADotZeroDigit(title)) << title;
    if (test::writesDotZeroDigits(title)) {
      dotZeroLanguages.insert(language);
      EXPECT_EQ(title.rfind("Weekly sync \u2013 ", 0), 0u) << title;
    } else {
      EXPECT_EQ(title.rfind("Weekly sync \u00B7 ", 0), 0u) << title;
    }
  }
  EXPECT_TRUE(dotZeroLanguages.count("ar") == 1 && dotZeroLanguages.count("fa") == 1)
      << ::testing::PrintToString(dotZeroLanguages);
}

// ---- memory figures ----

TEST(UploaderMemory, MegabytesAndWarningEdges) {
  EXPECT_EQ(Uploader::megabytes(1.25 * 1048576), 1.3);
  EXPECT_EQ(Uploader::megabytes(1.24 * 1048576), 1.2);
  using S = Uploader::Snapshot;
  const auto f = Uploader::memoryFields(S{2097152, -5}, std::nullopt);
  EXPECT_EQ(f["память_до_мб"], 2.0);
  EXPECT_EQ(f["пик_жизни_до_мб"], 0.0);
  EXPECT_EQ(f["память_после_мб"], -1.0);
  EXPECT_FALSE(Uploader::peaked(S{100, 0}, S{100 + 15728640, 0}));
  EXPECT_TRUE(Uploader::peaked(S{100, 0}, S{100 + 15728641, 0}));
  EXPECT_FALSE(Uploader::peaked(std::nullopt, S{1ull << 40, 0}));
  EXPECT_FALSE(Uploader::notReturned(100, 100 + 10485760, 50.0));
  EXPECT_TRUE(Uploader::notReturned(100, 100 + 10485761, 0));
  EXPECT_TRUE(Uploader::notReturned(std::nullopt, std::nullopt, 50.5));
}

// ---- the journal's two readers ----

TEST(JournalReaders, TheSidecarAndTheLibraryAgree) {
  const char* docs[] = {
      R"({"size": 18446744073709551615})",
      R"({"size": 9223372036854775807})",
      R"({"size": 5, "manualNextAt": 18446744073709551615})",
      R"({"size": 5, "doneParts": [1, 18446744073709551615]})",
      R"({"size": -1})",
      R"({"size": 5.5})",
      R"({"size": 5, "delivered": 1})",
      R"({"objectKey": "k"})",
  };
  for (const auto* doc : docs) {
    const auto json = nlohmann::json::parse(doc);
    EXPECT_EQ(readJournalFields(json).has_value(),
              upload::UploadJournalRecord::fromJson(json).has_value())
        << doc;
  }
  EXPECT_FALSE(readJournalFields(nlohmann::json::parse(docs[0])));
}

// ---- the journal over the sidecar, under concurrent writers ----

TEST(RecordingsJournal, ConcurrentOperationsOnOneSidecarLoseNothing) {
  // Three part workers and the main thread's claim, each with its own store
  // value for the same sidecar file, as the uploader and the menu build them.
  // The claim clears the parts noted before it; a part whose note began after
  // the claim had returned must survive, and nothing is invented.
  test::TempDir dir;
  const auto rec = dir / "rec.m4a";
  const auto sidecar = sidecarPath(rec);
  RecordingsStore recordings;
  test::writeFile(sidecar, R"({"name": "call", "upload": {"size": 1000, "rejected": "not_media"}})");
  constexpr int kRacing = 60;
  constexpr int kAfter = 90;
  std::atomic<bool> claimed{false};
  std::mutex lock;
  std::set<std::int64_t> noted;
  std::set<std::int64_t> mustStay;
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      const auto store = recordings.uploadJournal(rec);
      const auto note = [&](std::int64_t p) {
        const bool afterClaim = claimed.load();
        EXPECT_TRUE(store.notePart(p));
        const std::lock_guard<std::mutex> hold(lock);
        noted.insert(p);
        if (afterClaim) mustStay.insert(p);
      };
      for (int p = w + 1; p <= kRacing; p += 3) note(p);
      while (!claimed.load()) std::this_thread::yield();
      for (int p = kRacing + w + 1; p <= kAfter; p += 3) note(p);
    });
  }
  workers.emplace_back([&] {
    EXPECT_EQ(recordings.uploadJournal(rec).claimManualResend(1000).kind,
              upload::ManualResend::Kind::taken);
    claimed.store(true);
  });
  for (auto& t : workers) t.join();

  const auto record = recordings.uploadJournal(rec).read();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->manualAttempt, 1);
  EXPECT_TRUE(record->rejected.empty());
  const std::set<std::int64_t> done(record->doneParts.begin(), record->doneParts.end());
  EXPECT_TRUE(std::is_sorted(record->doneParts.begin(), record->doneParts.end()));
  EXPECT_EQ(done.size(), record->doneParts.size()) << "a part noted twice";
  ASSERT_GE(mustStay.size(), static_cast<std::size_t>(kAfter - kRacing));
  for (const auto p : mustStay) EXPECT_TRUE(done.count(p)) << "part " << p << " was lost";
  for (const auto p : done) EXPECT_TRUE(noted.count(p)) << "part " << p << " was never noted";
  EXPECT_NE(test::readFile(sidecar).find("\"name\""), std::string::npos);
}

TEST(RecordingsJournal, ConcurrentNotesAllLand) {
  test::TempDir dir;
  const auto rec = dir / "rec.m4a";
  const auto sidecar = sidecarPath(rec);
  RecordingsStore recordings;
  test::writeFile(sidecar, R"({"upload": {"size": 1000}})");
  constexpr int kParts = 90;
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      const auto store = recordings.uploadJournal(rec);
      for (int p = w + 1; p <= kParts; p += 3) EXPECT_TRUE(store.notePart(p));
    });
  }
  for (auto& t : workers) t.join();
  const auto record = recordings.uploadJournal(rec).read();
  ASSERT_TRUE(record);
  std::vector<std::int64_t> all(kParts);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(record->doneParts, all);
}

}  // namespace
}  // namespace quorbel
