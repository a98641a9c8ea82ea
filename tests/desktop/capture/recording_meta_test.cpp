#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "desktop/capture/meeting_match.h"
#include "desktop/capture/recording_meta.h"
#include "desktop/capture/sidecar_file.h"
#include "tests/support/temp_dir.h"
#include "upload_core/upload_journal_record.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;

std::string golden(const std::string& name) {
  const char* source = std::getenv("QUORBEL_SOURCE_DIR");
  return test::readFile(fs::path(source != nullptr ? source : ".") / "tests/desktop/capture/golden" /
                        name);
}

RecordingMeta fullMeta() {
  RecordingMeta meta;
  meta.name = "Zoom · Weekly sync";
  meta.eventID = "evt-42";
  meta.startedAt = 762516000.0;  // 2025-03-01T10:00:00Z
  meta.endedAt = 762519600.25;
  meta.sourceKind = "call";
  meta.sourceApp = "us.zoom.xos";
  meta.upload = nlohmann::json::parse(
      R"({"objectKey":"k/1","uploadId":"u-1","sha256":"","size":1000,"doneParts":[1,2],)"
      R"("delivered":false,"deliveredMayDelete":false,"rejected":"","manualResends":0,)"
      R"("manualNextAt":0,"manualLocked":false,"manualAttempt":0})");
  return meta;
}

TEST(RecordingMeta, EncodesToTheGoldenFilesAndReadsThemBack) {
  EXPECT_EQ(fullMeta().encode(), golden("meta_full.json"));
  EXPECT_EQ(RecordingMeta::parse(golden("meta_full.json")), fullMeta());
  EXPECT_EQ(RecordingMeta{}.encode(), golden("meta_empty.json"))
      << "absent dates and journal are left out, never null";
  EXPECT_EQ(RecordingMeta::parse(golden("meta_empty.json")), RecordingMeta{});
}

TEST(RecordingMeta, DatesCountFrom2001) {
  using namespace std::chrono;
  const auto march = system_clock::time_point(seconds(1740823200));  // 2025-03-01T10:00:00Z
  EXPECT_DOUBLE_EQ(metaDate(march), 762516000.0);
  EXPECT_EQ(fromMetaDate(762516000.0), march);
}

TEST(RecordingMeta, ParsingIsLenientWhereItMayBe) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<RecordingMeta> expected;
  };
  RecordingMeta onlyName;
  onlyName.name = "Meet";
  RecordingMeta legacy;
  legacy.name = "Telegram call";
  RecordingMeta withInnerSpace;
  withInnerSpace.name = "Telegram\u00A0call";
  RecordingMeta dated;
  dated.startedAt = 1.5;
  RecordingMeta wrongTypeAsText;
  wrongTypeAsText.name = R"({"name": 5})";
  RecordingMeta keepsRest = onlyName;
  keepsRest.sourceApp = "x";
  const std::vector<Case> cases = {
      {"only a name", R"({"name":"Meet"})", onlyName},
      {"nulls read as absent", R"({"name":"Meet","eventID":null,"startedAt":null,"upload":null})",
       onlyName},
      {"unknown keys are ignored", R"({"name":"Meet","colour":"blue"})", onlyName},
      {"a date", R"({"startedAt":1.5})", dated},
      {"a journal without its size is dropped, the rest kept",
       R"({"name":"Meet","sourceApp":"x","upload":{"objectKey":"k"}})", keepsRest},
      {"a journal of the wrong shape is dropped",
       R"({"name":"Meet","sourceApp":"x","upload":{"size":"big"}})", keepsRest},
      {"legacy plain text", "  Telegram call\n", legacy},
      {"a wrong type turns the whole file into its text", R"({"name": 5})", wrongTypeAsText},
      {"white space only", " \n\t ", std::nullopt},
      {"Unicode white space around legacy text",
       "\u00A0Telegram call\u2028", legacy},
      {"ideographic space and next line around legacy text",
       "\u3000\u2003Telegram call\u0085\u00A0\r\n", legacy},
      {"Unicode white space only", "\u3000\u0085", std::nullopt},
      {"Unicode white space inside the name is kept", "Telegram\u00A0call", withInnerSpace},
      {"empty", "", std::nullopt},
      {"invalid UTF-8", std::string("\xff\xfe junk"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordingMeta::parse(c.bytes), c.expected) << c.what;
}

TEST(RecordingMeta, JournalFieldsAndRefusals) {
  const auto fields = readJournalFields(
      nlohmann::json::parse(R"({"size":10,"delivered":true,"rejected":"x","manualAttempt":2})"));
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->size, 10);
  EXPECT_TRUE(fields->delivered);
  EXPECT_EQ(journalRefusalCode(fields, 10), "x");
  EXPECT_EQ(journalRefusalCode(fields, 11), std::nullopt);
  EXPECT_EQ(journalRefusalCode(std::nullopt, 10), std::nullopt);
  EXPECT_FALSE(readJournalFields(nlohmann::json::parse(R"({"size":1,"doneParts":[1,"2"]})")));
  EXPECT_FALSE(readJournalFields(nlohmann::json::parse(R"({"size":1,"manualLocked":0})")));
}

// The attempt number names the server's idempotency key: the sidecar reader
// must read the number the upload library reads, damaged values included.
TEST(RecordingMeta, JournalFieldsReadTheAttemptAsTheUploadLibraryDoes) {
  for (const char* attempt : {"0", "2", "-5", "9223372036854775807", "9223372036854775808",
                              "18446744073709551615"}) {
    SCOPED_TRACE(attempt);
    const auto json = nlohmann::json::parse(std::string(R"({"size":1,"manualAttempt":)") + attempt + "}");
    const auto fields = readJournalFields(json);
    const auto record = upload::UploadJournalRecord::fromJson(json);
    ASSERT_TRUE(fields);
    ASSERT_TRUE(record);
    EXPECT_EQ(fields->manualAttempt, record->manualAttempt);
  }
}

class SidecarFiles : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path recording = dir / "rec-A.m4a";
};

TEST_F(SidecarFiles, WritesAtomicallyAndPrivately) {
  ASSERT_TRUE(writeMeta(fullMeta(), recording));
  EXPECT_EQ(test::readFile(dir / "rec-A.m4a.meta"), golden("meta_full.json"));
  struct stat st {};
  ::stat((dir / "rec-A.m4a.meta").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";

  EXPECT_FALSE(writeMeta(fullMeta(), dir / "missing" / "rec.m4a"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  removeMeta(recording);
  EXPECT_FALSE(fs::exists(dir / "rec-A.m4a.meta"));
  removeMeta(recording);  // a missing one is fine
}

TEST_F(SidecarFiles, WriteNameStartsFromWhatIsThere) {
  writeName("", recording);
  EXPECT_FALSE(fs::exists(sidecarPath(recording))) << "an empty name creates nothing";
  test::writeFile(sidecarPath(recording), "   \n");
  writeName("Zoom", recording);
  EXPECT_EQ(readMeta(recording)->name, "Zoom");

  RecordingMeta meta = fullMeta();
  writeMeta(meta, recording);
  writeName("", recording);
  EXPECT_EQ(readMeta(recording), meta) << "an empty name leaves the sidecar alone";
  writeName("Teams", recording);
  meta.name = "Teams";
  EXPECT_EQ(readMeta(recording), meta);
}

TEST_F(SidecarFiles, TheJournalLoaderTellsAbsentFromUnreadable) {
  EXPECT_EQ(loadJournalRaw(recording).kind, JournalRaw::Kind::absent);
  writeName("Zoom", recording);
  EXPECT_EQ(loadJournalRaw(recording).kind, JournalRaw::Kind::absent);
  ASSERT_TRUE(saveJournal(recording, {{"size", 5}}));
  const auto found = loadJournalRaw(recording);
  ASSERT_EQ(found.kind, JournalRaw::Kind::found);
  EXPECT_EQ(found.record, (nlohmann::json{{"size", 5}}));
  EXPECT_EQ(readMeta(recording)->name, "Zoom") << "saving the journal keeps the other fields";

  fs::remove(sidecarPath(recording));
  fs::create_directory(sidecarPath(recording));  // exists, cannot be read
  EXPECT_EQ(loadJournalRaw(recording).kind, JournalRaw::Kind::unreadable);
}

TEST_F(SidecarFiles, ConcurrentWritersNeverLoseAnUpdate) {
  saveJournal(recording, {{"size", 1}, {"doneParts", nlohmann::json::array()}});
  constexpr int kThreads = 6;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t == 0) {
          writeName("name " + std::to_string(i), recording);
        } else {
          updateMeta(recording, [&](RecordingMeta& meta) {
            (*meta.upload)["doneParts"].push_back(t * 1000 + i);
          });
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto meta = readMeta(recording);
  ASSERT_TRUE(meta && meta->upload);
  EXPECT_EQ(meta->name, "name " + std::to_string(kEach - 1));
  EXPECT_EQ((*meta->upload)["doneParts"].size(), static_cast<std::size_t>((kThreads - 1) * kEach));
}

}  // namespace
}  // namespace quorbel

namespace quorbel {
namespace {

TEST(MeetingMatch, DecodesRepliesAndRefusesBrokenCandidates) {
  const auto full = MeetingMatch::decode(nlohmann::json::parse(
      R"({"candidates":[{"event_id":"e1","title":"Standup"}],"pick":"e1","ask_user":false})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->candidates, (std::vector<MeetingCandidate>{{"e1", "Standup"}}));
  EXPECT_EQ(full->pick, "e1");
  EXPECT_EQ(full->ask_user, false);
  EXPECT_EQ(MeetingMatch::decode(full->encode()), full);
  EXPECT_EQ(MeetingMatch::decode(nlohmann::json::object())->encode(), nlohmann::json::object());

  const char* broken[] = {
      R"([])",
      R"({"candidates":[{"event_id":"e1"}]})",
      R"({"candidates":[{"event_id":1,"title":"x"}]})",
      R"({"pick":5})",
      R"({"ask_user":"yes"})",
  };
  for (const char* text : broken) {
    EXPECT_FALSE(MeetingMatch::decode(nlohmann::json::parse(text))) << text;
  }
}

}  // namespace
}  // namespace quorbel
