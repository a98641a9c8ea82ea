// The uploader's queue runs in virtual time: real files, real HTTP to the fake
// ingest service and a loopback API, the retry timer and the main loop moved
// by the test.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "desktop/capture/file_hold.h"
#include "desktop/capture/sidecar_file.h"
#include "tests/desktop/upload/uploader_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {
namespace {

namespace fs = std::filesystem;
using Reason = UploadStatusSink::Reason;

class UploaderTest : public UploaderFixture {
 protected:
  void SetUp() override { makeUploader(); }

  void failCreates(int code) {
    api.on("POST", "/recordings", ScriptedResponse{code, R"({"error":"later"})"});
  }
  void acceptCreates() {
    api.on("POST", "/recordings", [this](const RecordedRequest&) {
      return ScriptedResponse{
          201, nlohmann::json{{"recording_id", "r"}, {"upload_token", "t"}, {"size_limit", 0}}.dump()};
    });
  }
};

TEST_F(UploaderTest, DeliversEveryQueuedRecordingByteForByte) {
  const auto a = record("rec-a.m4a");
  const auto b = record("rec-b.m4a", 1000);
  const std::string bytesA = readFile(a);
  const int changesBefore = st.queueChanges;
  flushAndWait();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(creates(), 2u);
  EXPECT_EQ(ingest.requests("complete").size(), 2u);
  bool found = false;
  for (const auto& c : ingest.requests("complete")) {
    const auto key = nlohmann::json::parse(c.body)["object_key"].get<std::string>();
    if (const auto object = ingest.objectFile(key); object && readFile(*object) == bytesA) found = true;
  }
  EXPECT_TRUE(found) << "no object holds the first recording's bytes";
  EXPECT_EQ(uploader->backoffSec(), 0);
  EXPECT_FALSE(uploader->retryScheduled());
  EXPECT_GT(st.queueChanges, changesBefore);
  EXPECT_FALSE(status.sendingName);
  EXPECT_TRUE(status.lastSuccessAt());
  EXPECT_TRUE(!fs::exists(parts) || fs::is_empty(parts));
  // Something was sent and nothing is being captured: memory was given back.
  EXPECT_EQ(uploader->reliefsDone(), 1u);
  // The create call names the recording and its time.
  const auto create = api.requestsTo("POST", "/recordings").front();
  EXPECT_NE(nlohmann::json::parse(create.body)["title"].get<std::string>().find(" \u00B7 "),
            std::string::npos);
  EXPECT_EQ(create.header("Idempotency-Key").empty(), false);
}

TEST_F(UploaderTest, AnotherUsersTemporaryFolderDoesNotStopDelivery) {
  // The slices go where the application cuts them, under the system's
  // temporary folder, where anyone may have taken our folder's name first.
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", (tmp / "run").string()};
  fs::create_directory(tmp / "run");
  fs::permissions(tmp / "run", fs::perms::owner_all);
  const fs::path ours = tmp / ("quorbel-" + std::to_string(::getuid()));
  const fs::path theirs = tmp / "theirs";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms::all);
  uploader.reset();
  auto env = environment();
  env.partDir.clear();
  uploader = std::make_unique<Uploader>(env);

  struct Case {
    const char* name;
    std::function<bool()> plant;
  };
  const passwd* nobody = ::getpwnam("nobody");
  const Case cases[] = {
      {"a link to another user's folder", [&] {
         fs::create_directory_symlink(theirs, ours);
         return true;
       }},
      {"a folder another user owns", [&] {
         // Only root can give a folder away.
         if (::geteuid() != 0 || nobody == nullptr) return false;
         fs::create_directory(ours);
         fs::permissions(ours, fs::perms::owner_all);
         return ::chown(ours.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ours);
    if (!c.plant()) continue;
    const auto file = record("rec-" + std::to_string(++n) + ".m4a", 3 * 64 * 1024 + 5);
    const std::string bytes = readFile(file);
    flushAndWait();
    EXPECT_TRUE(queued().empty());
    ASSERT_FALSE(ingest.requests("complete").empty());
    const auto key =
        nlohmann::json::parse(ingest.requests("complete").back().body)["object_key"].get<std::string>();
    const auto object = ingest.objectFile(key);
    ASSERT_TRUE(object);
    EXPECT_EQ(readFile(*object), bytes);
    EXPECT_TRUE(fs::is_empty(theirs)) << "nothing made behind the link";
    if (!fs::is_symlink(ours)) {
      EXPECT_TRUE(fs::is_empty(ours));
    }
  }
}

TEST_F(UploaderTest, RequestsWhileAPassRunsGiveExactlyOneExtraPass) {
  record("rec-a.m4a");
  api.hold("POST", "/recordings");
  uploader->flushQueue();
  ASSERT_TRUE(pump([&] { return api.waitForHeld(1, std::chrono::milliseconds(1)); }));
  uploader->flushQueue();
  uploader->flushQueue();
  EXPECT_TRUE(uploader->busy());
  api.releaseHeld();
  waitForFlushes(1);
  EXPECT_EQ(uploader->passesDone(), 2u);
  EXPECT_EQ(uploader->flushesDone(), 1u);
  EXPECT_FALSE(uploader->busy());
}

TEST_F(UploaderTest, RetriesBackOffWhileNothingMovesAndResetWhenTheQueueShrinks) {
  record("rec-a.m4a");
  record("rec-b.m4a");
  record("rec-c.m4a");
  failCreates(500);
  flushAndWait();
  std::vector<double> ladder{uploader->backoffSec()};
  for (double wait : {60.0, 120.0, 240.0}) {
    advanceAndWait(wait);
    ladder.push_back(uploader->backoffSec());
  }
  EXPECT_EQ(ladder, (std::vector<double>{60, 120, 240, 480}));
  EXPECT_TRUE(uploader->retryScheduled());

  // One recording goes through: the queue shrank, so the next try is in 60 s.
  int allowed = 1;
  api.on("POST", "/recordings", [&](const RecordedRequest&) {
    if (allowed-- > 0) {
      return ScriptedResponse{
          201, nlohmann::json{{"recording_id", "r"}, {"upload_token", "t"}, {"size_limit", 0}}.dump()};
    }
    return ScriptedResponse{500, "{}"};
  });
  advanceAndWait(480);
  EXPECT_EQ(queued().size(), 2u);
  EXPECT_EQ(uploader->backoffSec(), 60);

  // Everything goes: no retry stays scheduled and the back-off starts over.
  acceptCreates();
  advanceAndWait(60);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(uploader->backoffSec(), 0);
  EXPECT_FALSE(uploader->retryScheduled());
  const auto flushes = uploader->flushesDone();
  loop.advance(3600);
  EXPECT_EQ(uploader->flushesDone(), flushes);
}

TEST_F(UploaderTest, TheNetworkComingBackFlushesOnceAtOnce) {
  record("rec-a.m4a");
  failCreates(500);
  flushAndWait();
  advanceAndWait(60);
  ASSERT_EQ(uploader->backoffSec(), 120);
  uploader->startWatchingNetwork();
  uploader->startWatchingNetwork();
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->startCount(), 1);
  // The first report says the path is fine: nothing happens.
  loop.runPending();
  const auto passes = uploader->passesDone();
  monitor->set(false);
  monitor->set(true);
  ASSERT_TRUE(pump([&] { return uploader->passesDone() > passes && !uploader->busy(); }));
  loop.runPending();
  EXPECT_EQ(uploader->passesDone(), passes + 1);
  // The return set the back-off to 0, so the failing pass starts at 60 again.
  EXPECT_EQ(uploader->backoffSec(), 60);
}

TEST_F(UploaderTest, SignedOutNothingIsSentAndSigningInWatchesAndFlushes) {
  record("rec-a.m4a");
  loggedIn = false;
  const int changes = st.queueChanges;
  flushAndWait();
  EXPECT_EQ(uploader->passesDone(), 0u);
  EXPECT_EQ(creates(), 0u);
  EXPECT_EQ(st.queueChanges, changes);
  EXPECT_FALSE(uploader->retryScheduled());
  EXPECT_FALSE(uploader->networkWatched());

  loggedIn = true;
  const auto before = uploader->flushesDone();
  uploader->signedIn();
  waitForFlushes(before + 1);
  EXPECT_TRUE(uploader->networkWatched());
  EXPECT_TRUE(queued().empty());
}

TEST_F(UploaderTest, ReliefWaitsWhileARecordingIsCaptured) {
  record("rec-a.m4a");
  capturing = true;
  flushAndWait();
  EXPECT_EQ(uploader->reliefsDone(), 0u);
  capturing = false;
  flushAndWait();  // nothing left to send, but the relief is still owed
  EXPECT_EQ(uploader->reliefsDone(), 1u);
  flushAndWait();
  EXPECT_EQ(uploader->reliefsDone(), 1u);
}

TEST_F(UploaderTest, ARecordingAnotherCopyHoldsIsNeitherSentNorMoved) {
  const auto held = record("rec-held.m4a");
  record("rec-free.m4a", 1000);
  {
    // Another copy of the application sending it, or still judging it.
    const auto hold = FileHold::tryHold(held);
    ASSERT_TRUE(hold);
    flushAndWait();
    EXPECT_EQ(queued(), std::vector<fs::path>{held});
    EXPECT_EQ(creates(), 1u) << "only the free one went";
  }
  flushAndWait();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(creates(), 2u);
}

TEST_F(UploaderTest, StalePartFilesAreSweptBeforeThePass) {
  fs::create_directories(parts);
  writeFile(parts / "part-OLD.bin", "x");
  flushAndWait();
  EXPECT_TRUE(fs::is_empty(parts));
}

// ---- one recording, by what the sidecar and the servers say ----

nlohmann::json journal(std::int64_t size, bool delivered, std::string rejected = {}) {
  auto r = upload::UploadJournalRecord::fresh(size);
  r.delivered = delivered;
  r.deliveredMayDelete = delivered;
  r.rejected = std::move(rejected);
  return r.toJson();
}

TEST_F(UploaderTest, OneRecordingByWhatTheJournalAndTheServersSay) {
  constexpr std::int64_t kSize = 4096;
  struct Case {
    const char* name;
    std::optional<nlohmann::json> journal;
    std::optional<IngestReply> grant;
    std::optional<IngestReply> file;  // the single-file upload's answer
    bool sent;                         // a recording was created on the server
    bool stays;                        // still queued afterwards
    std::string rejected;              // the journal's refusal afterwards
    std::optional<Reason> reason;
  };
  const fs::path url = st.queue / "rec-x.m4a";
  const std::vector<Case> cases = {
      {"receipt for this size", journal(kSize, true), {}, {}, false, false, "", {}},
      {"receipt for another size", journal(kSize + 1, true), {}, {}, true, false, "", {}},
      {"refusal for this size", journal(kSize, false, "not_media"), {}, {}, false, true,
       "not_media", Reason{UploadBlock::notMedia, url}},
      {"refusal for another size", journal(kSize + 1, false, "not_media"), {}, {}, true, false, "", {}},
      {"single-file upload", {}, IngestReply{.status = 501}, IngestReply{.status = 200}, true, false,
       "", {}},
      {"single-file too large", {}, IngestReply{.status = 501},
       IngestReply{.status = 413, .body = "  file exceeds size limit\n"}, true, true,
       "file_too_large", Reason{UploadBlock::fileTooLarge, url}},
      {"single-file not media", {}, IngestReply{.status = 501},
       IngestReply{.status = 415, .body = "unsupported media format"}, true, true, "not_media",
       Reason{UploadBlock::notMedia, url}},
      {"413 with another body", {}, IngestReply{.status = 501},
       IngestReply{.status = 413, .body = "nope"}, true, true, "", {}},
      {"grant too large", {}, IngestReply{.status = 413, .body = "too big"}, {}, true, true,
       "file_too_large", Reason{UploadBlock::fileTooLarge, url}},
      // A failed try is no refusal: nothing is announced, the file is retried.
      {"grant unreadable", {}, IngestReply{.status = 200, .body = "{}"}, {}, true, true, "", {}},
      {"server error", {}, IngestReply{.status = 503}, {}, true, true, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.clearLog();
    ingest.clearLog();
    notices.clear();
    status.apply(std::nullopt);
    for (const auto& f : queued()) fs::remove(f);
    fs::remove_all(st.dir / "uploaded");
    record("rec-x.m4a", kSize);
    fs::remove(sidecarPath(url));
    if (c.journal) st.writeJournal(url, *c.journal);
    ingest.script("grant", [&](const IngestRequest&) { return c.grant; });
    ingest.script("file", [&](const IngestRequest&) { return c.file; });
    flushAndWait();
    EXPECT_EQ(creates(), c.sent ? 1u : 0u);
    EXPECT_EQ(fs::exists(url), c.stays);
    if (c.stays) {
      const auto meta = readMeta(url);
      const auto rejected =
          meta && meta->upload ? meta->upload->value("rejected", std::string()) : std::string();
      EXPECT_EQ(rejected, c.rejected);
    }
    EXPECT_EQ(status.reason(), c.reason);
    EXPECT_EQ(notices.size(), c.reason ? 1u : 0u);
  }
  ingest.script("grant", nullptr);
  ingest.script("file", nullptr);
}

TEST_F(UploaderTest, BadInputsAreKeptAndNotSent) {
  // A zero-byte recording is dropped; one whose sidecar cannot be read waits.
  const auto empty = st.makeFile(st.queue / "rec-empty.m4a", 0);
  const auto blind = record("rec-blind.m4a", 1000);
  fs::create_directories(sidecarPath(blind) / "x");
  flushAndWait();
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(blind));
  EXPECT_EQ(creates(), 0u);
  EXPECT_FALSE(status.reason());
}

TEST_F(UploaderTest, ANotACallRecordingThatCannotLeaveTheQueueIsNeverSent) {
  const auto url = record("rec-n.m4a");
  const auto held = record("rec-h.m4a");
  // Both places it could be parked are taken by folders that cannot be replaced.
  for (const auto& name : {"rec-n.m4a", "rec-h.m4a"}) {
    fs::create_directories(st.store.notCallDirectory() / name / "keep");
    fs::create_directories(st.queue / (fs::path(name).stem().string() + ".notcallrec") / "keep");
  }
  // The second one's sidecar cannot be written either: held in memory.
  fs::create_directories(sidecarPath(held) / "keep");
  uploader->parkNotCall(url);
  uploader->parkNotCall(held);
  ASSERT_TRUE(fs::exists(url));
  ASSERT_TRUE(fs::exists(held));
  EXPECT_TRUE(readMeta(url) && readMeta(url)->notCall);
  flushAndWait();
  EXPECT_EQ(creates(), 0u);
  EXPECT_TRUE(ingest.requests().empty());

  // Once a park target is free again, the next pass parks it.
  fs::remove_all(st.store.notCallDirectory() / "rec-n.m4a");
  flushAndWait();
  EXPECT_FALSE(fs::exists(url));
  EXPECT_TRUE(fs::exists(st.store.notCallDirectory() / "rec-n.m4a"));
  EXPECT_EQ(creates(), 0u);
}

}  // namespace
}  // namespace quorbel::test
