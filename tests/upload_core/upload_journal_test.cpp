#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/support/temp_dir.h"
#include "upload_core/upload_journal_record.h"
#include "upload_core/upload_journal_store.h"
#include "upload_core/upload_rules.h"

namespace quorbel::upload {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(UploadJournalRecord, DecodesStrictlyFromSidecarJson) {
  UploadJournalRecord full;
  full.objectKey = "k";
  full.uploadId = "u";
  full.sha256 = "ab";
  full.size = 10;
  full.doneParts = {1, 3};
  full.delivered = true;
  full.deliveredMayDelete = true;
  full.rejected = "not_media";
  full.manualResends = 2;
  full.manualNextAt = kMax;
  full.manualLocked = true;
  full.manualAttempt = 4;

  struct Case {
    const char* json;
    std::optional<UploadJournalRecord> expected;
  };
  const std::vector<Case> cases = {
      {R"({"size": 42})", UploadJournalRecord::fresh(42)},
      {R"({"size": 42, "extra": [1]})", UploadJournalRecord::fresh(42)},
      {R"({"objectKey":"k","uploadId":"u","sha256":"ab","size":10,"doneParts":[1,3],
          "delivered":true,"deliveredMayDelete":true,"rejected":"not_media","manualResends":2,
          "manualNextAt":9223372036854775807,"manualLocked":true,"manualAttempt":4})", full},
      // half a pair drops the pair and its parts
      {R"({"size": 5, "objectKey": "k", "uploadId": "", "doneParts": [1, 2]})",
       UploadJournalRecord::fresh(5)},
      {R"({"size": 5, "uploadId": "u", "doneParts": [1]})", UploadJournalRecord::fresh(5)},
      // no record
      {R"({"objectKey": "k"})", std::nullopt},
      {R"({"size": "42"})", std::nullopt},
      {R"({"size": 4.5})", std::nullopt},
      {R"({"size": null})", std::nullopt},
      {R"({"size": 18446744073709551615})", std::nullopt},
      {R"({"size": 1, "doneParts": [1, "2"]})", std::nullopt},
      {R"({"size": 1, "doneParts": 3})", std::nullopt},
      {R"({"size": 1, "delivered": "true"})", std::nullopt},
      {R"({"size": 1, "manualLocked": 0})", std::nullopt},
      {R"({"size": 1, "rejected": null})", std::nullopt},
      {R"({"size": 1, "manualAttempt": 1.0})", std::nullopt},
      {R"([{"size": 1}])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UploadJournalRecord::fromJson(nlohmann::json::parse(c.json)), c.expected) << c.json;
  }
  EXPECT_EQ(UploadJournalRecord::fromJson(full.toJson()), full);
}

TEST(UploadJournalRecord, EncodesAllTwelveKeysAlways) {
  const auto json = UploadJournalRecord::fresh(7).toJson();
  EXPECT_EQ(json, nlohmann::json::parse(R"({"objectKey":"","uploadId":"","sha256":"","size":7,
      "doneParts":[],"delivered":false,"deliveredMayDelete":false,"rejected":"",
      "manualResends":0,"manualNextAt":0,"manualLocked":false,"manualAttempt":0})"));
}

// A sidecar in memory whose loads and saves the test can see and break.
struct MemorySidecar {
  JournalRead::Kind kind = JournalRead::Kind::absent;
  UploadJournalRecord record;
  int saves = 0;
  std::vector<JournalWrite> writes;  // how lasting each save was asked to be
  bool failSaves = false;
  bool dropSaves = false;  // report success, keep nothing

  UploadJournalStore store() {
    return UploadJournalStore(
        [this] { return JournalRead{kind, record}; },
        [this](const UploadJournalRecord& r, JournalWrite write) {
          ++saves;
          writes.push_back(write);
          if (failSaves) return false;
          if (!dropSaves) {
            record = r;
            kind = JournalRead::Kind::found;
          }
          return true;
        });
  }
  void put(UploadJournalRecord r) {
    kind = JournalRead::Kind::found;
    record = std::move(r);
  }
};

UploadJournalRecord paired(std::int64_t size) {
  auto r = UploadJournalRecord::fresh(size);
  r.objectKey = "k";
  r.uploadId = "u";
  r.sha256 = "ab";
  r.doneParts = {1, 5};
  r.delivered = true;
  r.rejected = "not_media";
  r.manualResends = 3;
  r.manualAttempt = 2;
  return r;
}

TEST(UploadJournalStore, StartKeepsOnlyARecordOfTheSameSize) {
  MemorySidecar same;
  same.put(paired(10));
  EXPECT_EQ(same.store().start(10), paired(10));
  EXPECT_EQ(same.saves, 0);

  MemorySidecar other;
  other.put(paired(10));
  EXPECT_EQ(other.store().start(11), UploadJournalRecord::fresh(11));
  EXPECT_EQ(other.record, UploadJournalRecord::fresh(11));

  MemorySidecar absent;
  EXPECT_EQ(absent.store().start(3), UploadJournalRecord::fresh(3));
  EXPECT_EQ(absent.saves, 1);

  MemorySidecar unreadable;
  unreadable.kind = JournalRead::Kind::unreadable;
  EXPECT_EQ(unreadable.store().start(3), UploadJournalRecord::fresh(3));
  EXPECT_EQ(unreadable.saves, 0);
}

TEST(UploadJournalStore, EditsChangeOnlyTheirFields) {
  MemorySidecar s;
  s.put(paired(10));
  s.store().forgetPair();
  auto expected = paired(10);
  expected.objectKey.clear();
  expected.uploadId.clear();
  expected.doneParts.clear();
  EXPECT_EQ(s.record, expected);

  s.put(paired(10));
  s.store().rememberPair("k2", "u2");
  expected = paired(10);
  expected.objectKey = "k2";
  expected.uploadId = "u2";
  EXPECT_EQ(s.record, expected);

  s.put(paired(10));
  s.store().rememberSha256("cd");
  EXPECT_EQ(s.record.sha256, "cd");
  EXPECT_TRUE(s.store().markDelivered(true));
  EXPECT_TRUE(s.record.deliveredMayDelete);
  EXPECT_TRUE(s.store().markRejected("file_too_large"));
  EXPECT_EQ(s.record.rejected, "file_too_large");
  EXPECT_EQ(s.record.manualResends, 3);

  MemorySidecar none;
  none.store().forgetPair();
  none.store().rememberSha256("x");
  EXPECT_FALSE(none.store().markDelivered(true));
  EXPECT_FALSE(none.store().markRejected("not_media"));
  EXPECT_FALSE(none.store().notePart(1));
  EXPECT_EQ(none.saves, 0);
  EXPECT_EQ(none.store().read(), std::nullopt);
}

// A write whose loss would send the file twice or never must outlast a
// power cut; so must any write that carries such a fact on. The rest only
// repeat work when lost.
TEST(UploadJournalStore, WritesThatASendHangsOnAreLasting) {
  using W = JournalWrite;
  auto resent = UploadJournalRecord::fresh(10);
  resent.manualAttempt = 1;
  auto refused = UploadJournalRecord::fresh(10);
  refused.rejected = "not_media";
  struct Case {
    const char* name;
    UploadJournalRecord before;
    std::function<void(const UploadJournalStore&)> write;
    W expected;
  };
  const Case cases[] = {
      {"the receipt", UploadJournalRecord::fresh(10), [](auto& s) { s.markDelivered(true); }, W::lasting},
      {"a refusal", UploadJournalRecord::fresh(10), [](auto& s) { s.markRejected("too_big"); }, W::lasting},
      {"a claimed manual resend", refused, [](auto& s) { s.claimManualResend(1000); }, W::lasting},
      {"the pair", UploadJournalRecord::fresh(10), [](auto& s) { s.rememberPair("k", "u"); }, W::progress},
      {"a part", UploadJournalRecord::fresh(10), [](auto& s) { s.notePart(2); }, W::progress},
      {"the digest", UploadJournalRecord::fresh(10), [](auto& s) { s.rememberSha256("ab"); }, W::progress},
      {"forgetting the pair", UploadJournalRecord::fresh(10), [](auto& s) { s.forgetPair(); }, W::progress},
      {"a part after a manual resend", resent, [](auto& s) { s.notePart(2); }, W::lasting},
      {"the pair after a manual resend", resent, [](auto& s) { s.rememberPair("k", "u"); }, W::lasting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySidecar sidecar;
    sidecar.put(c.before);
    c.write(sidecar.store());
    EXPECT_EQ(sidecar.writes, std::vector<W>{c.expected});
  }
  MemorySidecar absent;
  absent.store().start(10);
  EXPECT_EQ(absent.writes, std::vector<W>{W::progress}) << "a fresh record";
}

TEST(UploadJournalStore, NotePartReportsOnlyNewlyWrittenParts) {
  MemorySidecar s;
  s.put(paired(10));
  EXPECT_TRUE(s.store().notePart(3));
  EXPECT_EQ(s.record.doneParts, (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_FALSE(s.store().notePart(3));
  EXPECT_EQ(s.record.doneParts, (std::vector<std::int64_t>{1, 3, 5}));
  s.failSaves = true;
  EXPECT_FALSE(s.store().notePart(4));
}

TEST(UploadJournalFunctions, RefusalReceiptViewAndMatch) {
  auto refused = UploadJournalRecord::fresh(10);
  refused.rejected = "file_too_large";
  EXPECT_EQ(journalRefusal(refused, 11), std::nullopt);
  EXPECT_EQ(journalRefusal(std::nullopt, 10), std::nullopt);
  EXPECT_EQ(journalRefusal(UploadJournalRecord::fresh(10), 10), std::nullopt);
  EXPECT_EQ(journalRefusal(refused, 10),
            DirectUploadError("file_too_large", userMessageRuFor("file_too_large"), 0, true));
  refused.rejected = "some_new_code";
  EXPECT_EQ(journalRefusal(refused, 10)->messageRu(), "");

  auto delivered = UploadJournalRecord::fresh(10);
  delivered.delivered = true;
  delivered.deliveredMayDelete = true;
  EXPECT_EQ(journalReceipt(delivered, 10), DirectUploadResult::delivered(true, ""));
  EXPECT_EQ(journalReceipt(delivered, 9), std::nullopt);
  EXPECT_EQ(journalReceipt(UploadJournalRecord::fresh(10), 10), std::nullopt);

  EXPECT_EQ(machineJournal(std::nullopt), UploadJournal{});
  EXPECT_EQ(machineJournal(paired(10)),
            (UploadJournal{true, true, "k", "u", "ab", 10, {1, 5}}));
  auto half = paired(10);
  half.uploadId.clear();
  EXPECT_FALSE(machineJournal(half).hasPair);

  struct Match {
    std::optional<UploadJournalRecord> record;
    std::int64_t size;
    std::optional<std::string> sha;
    bool matches;
  };
  auto noDigest = UploadJournalRecord::fresh(10);
  for (const auto& m : std::vector<Match>{{std::nullopt, 10, std::nullopt, false},
                                          {paired(10), 11, std::nullopt, false},
                                          {paired(10), 10, std::nullopt, true},
                                          {paired(10), 10, "ab", true},
                                          {paired(10), 10, "cd", false},
                                          {noDigest, 10, "cd", true}}) {
    EXPECT_EQ(journalMatchesFile(m.record, m.size, m.sha), m.matches);
  }

  struct Legacy {
    std::int64_t status;
    std::string body;
    std::optional<std::string> code;
  };
  for (const auto& l : std::vector<Legacy>{
           {413, "  file exceeds size limit \n", "file_too_large"},
           {415, "unsupported media format", "not_media"},
           {415, "file exceeds size limit", std::nullopt},
           {413, "File exceeds size limit", std::nullopt},
           {500, "unsupported media format", std::nullopt},
           {413, "", std::nullopt}}) {
    EXPECT_EQ(legacyRefusalCode(l.status, l.body), l.code) << l.status << " " << l.body;
  }
}

// One step of the manual-resend story: refuse the record again (or not),
// claim at `now`, and what the claim and the stored ladder then say.
struct LadderStep {
  bool refuse;
  std::int64_t now;
  ManualResend result;
  ResendLadder ladder;
};

void runLadder(MemorySidecar& s, const std::vector<LadderStep>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& st = steps[i];
    if (st.refuse) s.record.rejected = "not_media";
    EXPECT_EQ(s.store().claimManualResend(st.now), st.result) << "step " << i;
    EXPECT_EQ(s.record.resendLadder(), st.ladder) << "step " << i;
  }
}

TEST(UploadJournalStore, ManualResendLadder) {
  using K = ManualResend::Kind;
  const ManualResend taken{K::taken, 0};
  MemorySidecar s;
  s.put(paired(10));
  s.record.manualResends = 0;
  const std::int64_t attemptBefore = s.record.manualAttempt;
  runLadder(s, {
                   {true, 1000, taken, {1, 1060, false}},
                   {true, 1030, {K::wait, 30}, {1, 1060, false}},
                   {false, 1060, taken, {2, 1180, false}},
                   {false, 1061, {K::notRefused, 0}, {2, 1180, false}},
                   {true, 1180, taken, {3, 1420, false}},
                   {true, 1420, taken, {4, 1900, false}},
                   {true, 1900, taken, {5, 2860, false}},
                   {true, 2860, taken, {6, 4660, false}},
                   {true, 4660, taken, {0, 8260, true}},
                   {true, 4760, {K::locked, 3500}, {0, 8260, true}},
                   {true, 8260, taken, {1, 8320, false}},
               });
  EXPECT_EQ(s.record.manualAttempt, attemptBefore + 8);
  EXPECT_TRUE(s.record.objectKey.empty());
  EXPECT_TRUE(s.record.doneParts.empty());
  EXPECT_EQ(s.record.sha256, "ab");
  EXPECT_TRUE(s.record.delivered);
}

TEST(UploadJournalStore, LadderSurvivesDamagedValues) {
  using K = ManualResend::Kind;
  struct Case {
    const char* name;
    ResendLadder stored;
    std::int64_t now;
    ManualResend result;
    ResendLadder after;
  };
  const std::vector<Case> cases = {
      {"next far in the future", {2, 1000 + 3601, false}, 1000, {K::taken, 0}, {3, 1240, false}},
      {"next at the top", {0, kMax, true}, 1000, {K::taken, 0}, {1, 1060, false}},
      {"next at the bottom", {0, kMin, false}, 1000, {K::taken, 0}, {1, 1060, false}},
      {"now at the bottom", {0, kMax, false}, kMin, {K::taken, 0}, {1, kMin + 60, false}},
      {"now at the top", {5, 0, false}, kMax, {K::taken, 0}, {6, kMax, false}},
      {"huge count", {kMax, 0, false}, 1000, {K::taken, 0}, {0, 4600, true}},
      {"negative count", {-4, 0, false}, 1000, {K::taken, 0}, {0, 4600, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySidecar s;
    s.put(paired(10));
    s.record.manualResends = c.stored.taken;
    s.record.manualNextAt = c.stored.nextAt;
    s.record.manualLocked = c.stored.locked;
    EXPECT_EQ(s.store().claimManualResend(c.now), c.result);
    EXPECT_EQ(s.record.resendLadder(), c.after);
  }
  MemorySidecar top;
  top.put(paired(10));
  top.record.manualAttempt = kMax;
  EXPECT_EQ(top.store().claimManualResend(1000).kind, K::noJournal);
  EXPECT_EQ(top.saves, 0);
}

TEST(UploadJournalStore, ClaimChecksThatItsWriteLanded) {
  using K = ManualResend::Kind;
  MemorySidecar failing;
  failing.put(paired(10));
  failing.failSaves = true;
  EXPECT_EQ(failing.store().claimManualResend(1000).kind, K::noJournal);

  MemorySidecar dropping;
  dropping.put(paired(10));
  dropping.dropSaves = true;
  EXPECT_EQ(dropping.store().claimManualResend(1000).kind, K::noJournal);

  MemorySidecar none;
  EXPECT_EQ(none.store().claimManualResend(1000).kind, K::noJournal);

  MemorySidecar notRefused;
  notRefused.put(UploadJournalRecord::fresh(3));
  notRefused.record.manualNextAt = 5000;
  EXPECT_EQ(notRefused.store().claimManualResend(1000).kind, K::notRefused);
  EXPECT_EQ(notRefused.saves, 0);
}

}  // namespace
}  // namespace quorbel::upload
