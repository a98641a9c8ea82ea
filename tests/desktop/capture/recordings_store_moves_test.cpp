#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "desktop/capture/file_hold.h"
#include "desktop/capture/store_files.h"
#include "tests/desktop/capture/store_fixture.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;

class StoreMoves : public ::testing::Test, public test::StoreFixture {
 protected:
  bool recent(const fs::path& file) {
    const auto when = store_files::modified(file);
    return when && clock.now() - *when < std::chrono::seconds(5);
  }
};

TEST_F(StoreMoves, SettingAsideMovesTheRecordingAndItsSidecar) {
  for (bool broken : {true, false}) {
    const auto file = queued("rec-A.m4a");
    writeSidecar(file, R"({"name":"Zoom"})");
    age(file, 100);
    const fs::path folder = queue / (broken ? "broken" : "notcall");
    makeFile(folder / "rec-A.m4a", 7);  // an older one of the same name goes
    const int before = queueChanges;
    EXPECT_TRUE(broken ? store.markBroken(file) : store.markNotCall(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(fs::file_size(folder / "rec-A.m4a"), 100u);
    EXPECT_TRUE(recent(folder / "rec-A.m4a")) << "retention counts from now";
    EXPECT_EQ(test::readFile(folder / "rec-A.m4a.meta"),
              broken ? R"({"name":"Zoom","eventID":"","sourceKind":"","sourceApp":"","brokenReason":"write_failed"})"
                     : R"({"name":"Zoom"})")
        << "a broken file keeps why it is broken beside it";
    EXPECT_FALSE(fs::exists(sidecarPath(file)));
    EXPECT_EQ(queueChanges, before + 1);
  }
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(StoreMoves, WhenTheFolderCannotBeMadeTheRecordingTakesAFallbackName) {
  struct Case {
    bool broken;
    const char* folder;
    const char* extension;
    const char* op;
    bool result;
  };
  const Case cases[] = {
      {true, "broken", "brokenrec", "store.mark_broken", false},
      {false, "notcall", "notcallrec", "store.mark_notcall", true},
  };
  for (const auto& c : cases) {
    test::writeFile(queue / c.folder, "a file in the folder's place");
    const auto file = queued("rec-B.m4a");
    writeSidecar(file, R"({"name":"Meet"})");
    age(file, 100);
    const int before = queueChanges;
    EXPECT_EQ(c.broken ? store.markBroken(file) : store.markNotCall(file), c.result) << c.op;
    const fs::path fallback = queue / (std::string("rec-B.") + c.extension);
    EXPECT_TRUE(fs::exists(fallback)) << c.op;
    EXPECT_EQ(test::readFile(fallback.string() + ".meta"),
              c.broken ? R"({"name":"Meet","eventID":"","sourceKind":"","sourceApp":"","brokenReason":"write_failed"})"
                       : R"({"name":"Meet"})");
    EXPECT_EQ(recent(fallback), c.broken) << "only a broken fallback restarts its retention";
    const auto reports = log.withOp(c.op);
    ASSERT_EQ(reports.size(), 1u) << c.op;
    EXPECT_EQ(reports[0].kind, "error");
    EXPECT_EQ(reports[0].extra["файл"], "rec-B.m4a");
    EXPECT_EQ(reports[0].extra["убрали_из_очереди"], true);
    EXPECT_EQ(queueChanges, before + 1);
    EXPECT_TRUE(store.list().empty());
  }
  EXPECT_EQ(store.brokenCount(), 1);
  EXPECT_EQ(store.notCallFiles(), std::vector<fs::path>{queue / "rec-B.notcallrec"});
}

TEST_F(StoreMoves, DiscardRemovesBoth) {
  const auto file = queued("rec-C.m4a");
  writeSidecar(file, "{}");
  store.discard(file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(sidecarPath(file)));
  EXPECT_EQ(queueChanges, 1);
}

TEST_F(StoreMoves, MarkUploadedFollowsTheReceiptAndTheSetting) {
  enum Outcome { deleted, kept, untouched };
  struct Case {
    const char* what;
    UploadReceipt receipt;
    bool wantsDelete;
    Outcome outcome;
  };
  const Case cases[] = {
      {"legacy, delete wanted", UploadReceipt::legacy(), true, deleted},
      {"direct may delete, delete wanted", UploadReceipt::direct(true), true, deleted},
      {"direct may not delete, delete wanted", UploadReceipt::direct(false), true, kept},
      {"legacy, keep wanted", UploadReceipt::legacy(), false, kept},
      {"direct may delete, keep wanted", UploadReceipt::direct(true), false, kept},
      {"no receipt", UploadReceipt::none(), true, untouched},
  };
  for (const auto& c : cases) {
    fs::remove_all(queue);
    store.directory();
    const auto file = queued("rec-D.m4a");
    writeSidecar(file, "{}");
    const int before = queueChanges;
    store.markUploaded(file, c.receipt, c.wantsDelete);
    EXPECT_EQ(fs::exists(file), c.outcome == untouched) << c.what;
    EXPECT_EQ(fs::exists(sidecarPath(file)), c.outcome == untouched) << c.what;
    EXPECT_EQ(fs::exists(queue / "uploaded" / "rec-D.m4a"), c.outcome == kept) << c.what;
    EXPECT_FALSE(fs::exists(queue / "uploaded" / "rec-D.m4a.meta")) << c.what;
    EXPECT_EQ(queueChanges - before, c.outcome == untouched ? 0 : 1) << c.what;
  }
  const auto warnings = log.withOp("store.mark_uploaded_no_receipt");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].kind, "warn");
  EXPECT_EQ(warnings[0].text, "успех отправки без расписки, запись оставлена в очереди");
  EXPECT_EQ(warnings[0].extra, (nlohmann::json{{"файл", "rec-D.m4a"}}));
}

TEST_F(StoreMoves, AFailedDeleteOrMoveKeepsTheRecordingAndItsSidecar) {
  const auto gone = queue / "rec-E.m4a";
  writeSidecar(gone, "{}");
  store.markUploaded(gone, UploadReceipt::legacy(), true);
  EXPECT_TRUE(fs::exists(sidecarPath(gone)));
  ASSERT_EQ(log.withOp("store.delete_local_copy").size(), 1u);

  const auto file = queued("rec-F.m4a");
  writeSidecar(file, "{}");
  fs::remove_all(queue / "uploaded");
  test::writeFile(queue / "uploaded", "not a folder");
  store.markUploaded(file, UploadReceipt::direct(false), true);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(sidecarPath(file)));
  const auto errors = log.withOp("store.mark_uploaded");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].extra["файл"], "rec-F.m4a");
  EXPECT_EQ(queueChanges, 2);
}

TEST_F(StoreMoves, OldParkedAndBrokenFilesGoAtTheirAge) {
  struct Case {
    fs::path file;
    double days;
    bool removed;
    bool sidecarRemoved;
  };
  const std::vector<Case> cases = {
      {queue / "notcall" / "n29.m4a", 29, false, false},
      {queue / "notcall" / "n31.m4a", 31, true, true},
      {queue / "broken" / "b13.m4a", 13, false, false},
      {queue / "broken" / "b15.m4a", 15, true, true},
      {queue / "x15.brokenrec", 15, true, false},
      {queue / "x13.brokenrec", 13, false, false},
      {queue / "y31.notcallrec", 31, true, true},
      {queue / "y29.notcallrec", 29, false, false},
  };
  for (const auto& c : cases) {
    makeFile(c.file);
    writeSidecar(c.file, "{}");
    age(c.file, c.days);
  }
  queued("rec-G.m4a.part");
  EXPECT_EQ(store.gcOrphans(false), 0);
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(c.file), c.removed) << c.file;
    EXPECT_EQ(!fs::exists(sidecarPath(c.file)), c.sidecarRemoved) << c.file;
  }
  EXPECT_FALSE(fs::exists(queue / "rec-G.m4a.part")) << "part files go in the hourly run too";
  const auto sweeps = log.crumbs("подмёл мусор прошлой сессии");
  ASSERT_EQ(sweeps.size(), 1u);
  EXPECT_EQ(sweeps[0].extra["файлов"], 5);
  EXPECT_EQ(queueChanges, 0);

  // The brokenrec sidecar left behind goes at the next launch.
  EXPECT_EQ(store.gcOrphans(true), 0);
  EXPECT_FALSE(fs::exists(sidecarPath(queue / "x15.brokenrec")));
}

TEST_F(StoreMoves, OrphanSidecarsGoOnlyAtLaunchAndNotWhileTheirAudioIsPartial) {
  writeSidecar(queue / "rec-H.m4a", "{}");  // nothing left of it
  writeSidecar(queue / "rec-I.m4a", "{}");  // its audio is still being written
  makeFile(queue / "partial" / "rec-I.m4a", 10);
  store.gcOrphans(false);
  EXPECT_TRUE(fs::exists(queue / "rec-H.m4a.meta"));
  fs::remove(queue / "partial" / "rec-I.m4a");
  makeFile(queue / "partial" / "rec-I.m4a", 10);
  store.gcOrphans(true);
  EXPECT_FALSE(fs::exists(queue / "rec-H.m4a.meta"));
  EXPECT_FALSE(fs::exists(queue / "rec-I.m4a.meta")) << "no stray sidecar stays in the queue";
  EXPECT_TRUE(fs::exists(queue / "broken" / "rec-I.m4a.meta")) << "it went with its unfinished audio";
}

TEST_F(StoreMoves, PartialRecordingsAreSalvagedWhenTheyPlayMoreThanHalfASecond) {
  slept = true;
  writeAudio(queue / "partial" / "rec-short.m4a", 0.4);
  writeAudio(queue / "partial" / "rec-long.m4a", 0.6);
  test::writeFile(queue / "partial" / "rec-junk.m4a", "not audio at all");
  ASSERT_NEAR(*RecordingsStore::playableSeconds(queue / "partial" / "rec-long.m4a"), 0.6, 0.022)
      << "within one AAC frame";
  ASSERT_NEAR(*RecordingsStore::playableSeconds(queue / "partial" / "rec-short.m4a"), 0.4, 0.022);
  EXPECT_FALSE(RecordingsStore::playableSeconds(queue / "partial" / "rec-junk.m4a"));

  EXPECT_EQ(store.gcOrphans(true), 3);
  EXPECT_TRUE(fs::exists(queue / "rec-long.m4a"));
  EXPECT_TRUE(fs::exists(queue / "broken" / "rec-short.m4a"));
  EXPECT_TRUE(fs::exists(queue / "broken" / "rec-junk.m4a"));
  const auto salvaged = log.crumbs("брошенная запись оказалась целой, забрали в очередь");
  ASSERT_EQ(salvaged.size(), 1u);
  EXPECT_EQ(salvaged[0].extra, (nlohmann::json{{"секунд", 0}, {"мегабайт", 0}}));
  const auto lost = log.withOp("store.orphan_partial");
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].text, "осталась недописанная запись прошлой сессии");
  EXPECT_EQ(lost[0].extra["уснули_перед_смертью"], true);
  EXPECT_EQ(lost[0].extra["мегабайт"], 0);
  EXPECT_EQ(log.crumbs("подмёл мусор прошлой сессии")[0].extra["файлов"], 2)
      << "the salvaged one is not counted as swept";
  EXPECT_EQ(queueChanges, 3);  // one salvage, two set aside

  writeAudio(queue / "partial" / "rec-later.m4a", 0.6);
  EXPECT_EQ(store.gcOrphans(false), 0) << "the hourly run leaves the active area alone";
  EXPECT_TRUE(fs::exists(queue / "partial" / "rec-later.m4a"));
}

// A recording still in partial/ has its sidecar in the queue folder, where
// the start wrote its name: every way out of partial/ takes that sidecar
// along, so none is left behind in the queue.
TEST_F(StoreMoves, ARecordingInPartialLeavesWithTheSidecarOfItsQueuePlace) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> act;
    const char* lands;  // where the audio goes, relative to the queue; "" when deleted
    const char* reason;
  };
  const Case cases[] = {
      {"set aside as broken", [&](const fs::path& f) { EXPECT_TRUE(store.markBroken(f, RecordingsStore::brokenEmpty)); },
       "broken", "empty"},
      {"parked as not a call", [&](const fs::path& f) { EXPECT_TRUE(store.markNotCall(f)); }, "notcall", ""},
      {"admitted to the queue", [&](const fs::path& f) { EXPECT_EQ(store.admit(f), queue / f.filename()); }, ".",
       ""},
      {"discarded", [&](const fs::path& f) { store.discard(f); }, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path part = makeFile(queue / "partial" / "rec-P.m4a", 50);
    writeSidecar(queue / "rec-P.m4a", R"({"name":"Zoom"})");
    EXPECT_EQ(store.queuePlace(part), queue / "rec-P.m4a");
    const int before = queueChanges;
    c.act(part);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(queueChanges, before + 1);
    if (std::string(c.lands).empty()) {
      EXPECT_FALSE(fs::exists(queue / "rec-P.m4a.meta"));
      continue;
    }
    const fs::path landed = std::string(c.lands) == "." ? queue / "rec-P.m4a" : queue / c.lands / "rec-P.m4a";
    EXPECT_EQ(fs::file_size(landed), 50u);
    const auto meta = readMeta(landed);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->name, "Zoom");
    EXPECT_EQ(meta->brokenReason, c.reason);
    if (std::string(c.lands) != ".") {
      EXPECT_FALSE(fs::exists(queue / "rec-P.m4a.meta")) << "no stray sidecar in the queue folder";
      fs::remove(landed);
      fs::remove(sidecarPath(landed));
    } else {
      EXPECT_EQ(store.list(), std::vector<fs::path>{landed});
      store.discard(landed);
    }
  }
  EXPECT_TRUE(store.list().empty());
}

TEST_F(StoreMoves, APartialAnotherCopyStillWritesIsLeftWhereItIsAtLaunch) {
  // The other copy's engine makes its file held and writes into it; the
  // lock is the file's, so a hold made here stands for that copy exactly.
  const fs::path live = queue / "partial" / "rec-live.m4a";
  fs::create_directories(live.parent_path());
  auto otherCopy = FileHold::create(live);
  ASSERT_TRUE(otherCopy);
  writeAudio(live, 0.6);
  writeSidecar(queue / "rec-live.m4a", R"({"name":"Zoom"})");
  const auto size = fs::file_size(live);
  writeAudio(queue / "partial" / "rec-dead.m4a", 0.6);

  EXPECT_EQ(store.gcOrphans(true), 1) << "only the one a crash left";
  EXPECT_TRUE(fs::exists(queue / "rec-dead.m4a"));
  EXPECT_EQ(fs::file_size(live), size) << "still in partial/, untouched";
  EXPECT_TRUE(fs::exists(queue / "rec-live.m4a.meta")) << "its sidecar stays too";
  EXPECT_FALSE(FileHold::tryHold(live)) << "and still held by its writer";

  otherCopy.reset();  // that copy died mid-call
  EXPECT_EQ(store.gcOrphans(true), 1);
  EXPECT_TRUE(fs::exists(queue / "rec-live.m4a"));
  EXPECT_EQ(readMeta(queue / "rec-live.m4a")->name, "Zoom");
}

// A home on a file system that takes no locks (NFS without its lock
// service): flock fails for every file, and only "held by another" may keep
// a recording back. The lock call answers as such a file system does.
int lockError = 0;
int failingLock(int, int) {
  errno = lockError;
  return -1;
}

TEST_F(StoreMoves, OnlyALockHeldElsewhereKeepsAFileBack) {
  struct Case {
    int error;
    bool held;
  };
  const Case cases[] = {{ENOLCK, false}, {EOPNOTSUPP, false}, {EWOULDBLOCK, true}};
  const auto real = FileHold::swapLockCall(&failingLock);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    lockError = c.error;
    const fs::path left = queue / "partial" / "rec-left.m4a";
    fs::create_directories(left.parent_path());
    writeAudio(left, 0.6);

    EXPECT_EQ(FileHold::heldElsewhere(left), c.held);
    EXPECT_EQ(FileHold::tryHold(left) != nullptr, !c.held) << "the uploader sends what it can hold";
    const fs::path fresh = queue / "partial" / "rec-new.m4a";
    EXPECT_EQ(FileHold::create(fresh) != nullptr, !c.held) << "a recording can start";
    // What a crash left is taken in at launch, not skipped as busy forever.
    EXPECT_EQ(store.gcOrphans(true), c.held ? 0 : 2);
    EXPECT_EQ(fs::exists(queue / "rec-left.m4a"), !c.held);
    EXPECT_EQ(fs::exists(left), c.held);
    fs::remove_all(queue);
  }
  FileHold::swapLockCall(real);
}

TEST_F(StoreMoves, AnUnfinishedPartialSetAsideAtLaunchSaysSoBesideIt) {
  fs::create_directories(queue / "partial");
  test::writeFile(queue / "partial" / "rec-U.m4a", "not audio at all");
  writeSidecar(queue / "rec-U.m4a", R"({"name":"Meet"})");
  EXPECT_EQ(store.gcOrphans(true), 1);
  const auto meta = readMeta(queue / "broken" / "rec-U.m4a");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->name, "Meet");
  EXPECT_EQ(meta->brokenReason, "unfinished");
  EXPECT_FALSE(fs::exists(queue / "rec-U.m4a.meta"));
}

TEST_F(StoreMoves, ANewBuildLiftsOnlyTheLiftableRefusal) {
  const auto liftable = queued("rec-J.m4a", 500);
  writeSidecar(liftable,
               R"({"name":"Zoom","upload":{"size":500,"rejected":"not_media","manualAttempt":2}})");
  const auto other = queued("rec-K.m4a", 500);
  writeJournal(other, {{"size", 500}, {"rejected", "file_too_large"}});
  const auto stale = queued("rec-L.m4a", 600);
  writeJournal(stale, {{"size", 500}, {"rejected", "not_media"}});

  EXPECT_EQ(store.clearRefusalsOnNewBuild("b2", "b2"), 0);
  EXPECT_TRUE(store.refusedForever(liftable));
  EXPECT_EQ(store.clearRefusalsOnNewBuild("b3", "b2"), 1);
  EXPECT_FALSE(store.refusedForever(liftable));
  EXPECT_TRUE(store.refusedForever(other));
  const auto meta = readMeta(liftable);
  ASSERT_TRUE(meta && meta->upload);
  EXPECT_EQ(meta->name, "Zoom");
  EXPECT_EQ((*meta->upload)["rejected"], "");
  EXPECT_EQ((*meta->upload)["manualAttempt"], 2);
  EXPECT_EQ(readMeta(stale)->upload->at("rejected"), "not_media");
  EXPECT_EQ(queueChanges, 0);
}

}  // namespace
}  // namespace quorbel
