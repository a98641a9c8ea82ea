// The library end to end against the fake ingest service on loopback: real
// HTTP, real files, a journal in memory, with back-offs in virtual time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "tests/support/fake_ingest.h"
#include "tests/support/file_part_ports.h"
#include "tests/support/memory_journal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_upload_timer.h"
#include "upload_core/direct_upload_run.h"
#include "upload_core/part_sender.h"
#include "upload_core/upload_rules.h"

namespace quorbel::upload::upload_flow_test {
namespace {

using test::IngestReply;

// How one run ended, as the tests compare it.
struct Outcome {
  enum class Kind { delivered, refused, fallback, failed };
  Kind kind = Kind::failed;
  std::string code;
  bool deleteLocalCopy = false;
};

constexpr std::int64_t kPartSize = 64 * 1024;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

class UploadFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes = randomBytes(10 * kPartSize + 1234, 11);  // 11 parts, the last short
    test::writeFile(file, bytes);
    std::filesystem::create_directories(slices);
  }

  Outcome run() {
    const auto store = journal.store();
    const auto ports = test::directPorts(client, file, slices, store, timer);
    try {
      const auto result = runDirectUpload(static_cast<std::int64_t>(bytes.size()), store, ports);
      if (const auto* d = std::get_if<DirectUploadResult::Delivered>(&result.value)) {
        return {Outcome::Kind::delivered, "", d->deleteLocalCopy};
      }
      return {Outcome::Kind::fallback, "", false};
    } catch (const DirectUploadError& e) {
      return {e.terminal() ? Outcome::Kind::refused : Outcome::Kind::failed, e.code(), false};
    }
  }

  // The object key of the last completion the service was asked for.
  std::string completedKey(const char* field = "object_key") {
    const auto completes = ingest.requests("complete");
    if (completes.empty()) return {};
    return nlohmann::json::parse(completes.back().body)[field].get<std::string>();
  }

  // The object the service assembled must be the file, byte for byte.
  void expectObjectIs(const std::string& key) {
    const auto path = ingest.objectFile(key);
    ASSERT_TRUE(path) << "no object " << key;
    const std::string object = test::readFile(*path);
    EXPECT_EQ(object.size(), bytes.size());
    EXPECT_TRUE(object == bytes) << "object differs from the file";
  }

  test::TempDir dir;
  std::filesystem::path file = dir / "call.m4a";
  test::MemoryJournal journal;
  std::filesystem::path slices = dir / "slices";
  std::string bytes;
  test::FakeIngest ingest{dir / "store", {.partSize = kPartSize}};
  IngestClient client{std::make_shared<HttpSession>(), ingest.baseUrl(), "v1"};
  test::VirtualUploadTimer timer;
};

TEST_F(UploadFlowTest, DeliversTheFileByteForByteWithAtMostThreePartsInFlight) {
  const auto outcome = run();
  ASSERT_EQ(outcome.kind, Outcome::Kind::delivered) << outcome.code;
  EXPECT_TRUE(outcome.deleteLocalCopy);
  const auto record = journal.record();
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->delivered);
  EXPECT_TRUE(record->objectKey.empty());  // a delivery forgets the pair
  expectObjectIs(completedKey());
  EXPECT_LE(ingest.maxPartsInFlight(), 3u);
  EXPECT_EQ(ingest.requests("part").size(), 11u);
  for (const auto& put : ingest.requests("part")) {
    EXPECT_FALSE(put.hasHeader("Authorization"));
    EXPECT_FALSE(put.hasHeader("X-Client-Version"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(slices));
  // A confirmed upload ends the next run without a request.
  ingest.clearLog();
  EXPECT_EQ(run().kind, Outcome::Kind::delivered);
  EXPECT_TRUE(ingest.requests().empty());
}

TEST_F(UploadFlowTest, ThreePartsAreInFlightTogether) {
  ingest.script("part", [](const test::IngestRequest&) { return IngestReply{.hold = true}; });
  std::thread releaser([&] {
    EXPECT_TRUE(ingest.waitForHeld(3));
    ingest.script("part", nullptr);
    ingest.releaseHeld();
  });
  const auto outcome = run();
  releaser.join();
  EXPECT_EQ(outcome.kind, Outcome::Kind::delivered) << outcome.code;
  EXPECT_EQ(ingest.maxPartsInFlight(), 3u);
}

TEST_F(UploadFlowTest, ServerErrorsOnAPartBackOffThenRegrant) {
  auto failures = std::make_shared<std::atomic<int>>(0);
  ingest.script("part", [failures](const test::IngestRequest& r) -> std::optional<IngestReply> {
    if (r.part == 2 && (*failures)++ < 4) return IngestReply{.status = 500};
    return std::nullopt;
  });
  const auto grant = client.grantUpload(static_cast<std::int64_t>(bytes.size()), "", "", "tok");
  ASSERT_TRUE(grant.grant);
  const auto store = journal.store();
  store.start(static_cast<std::int64_t>(bytes.size()));
  const auto partRun = sendParts(grant.grant->parts, grant.grant->partSize, UploadJournal{},
                                 [] { return std::int64_t{0}; },
                                 test::filePartPorts(client, file, slices, store, timer));
  EXPECT_EQ(partRun.stop, PartStop::regrant());
  EXPECT_EQ(timer.sleeps(), (std::vector<std::int64_t>{2, 4, 8}));
  int part2 = 0;
  for (const auto& r : ingest.requests("part")) part2 += r.part == 2 ? 1 : 0;
  EXPECT_EQ(part2, 4);

  // The regrant resumes the same upload and finishes it.
  const auto outcome = run();
  ASSERT_EQ(outcome.kind, Outcome::Kind::delivered) << outcome.code;
  expectObjectIs(completedKey());
}

TEST_F(UploadFlowTest, LostUploadRestartsWithAFreshPair) {
  ingest.script("part", [](const test::IngestRequest& r) -> std::optional<IngestReply> {
    if (r.uploadId == "up-1" && r.part == 4) return IngestReply{.status = 404};
    return std::nullopt;
  });
  const auto outcome = run();
  ASSERT_EQ(outcome.kind, Outcome::Kind::delivered) << outcome.code;
  const auto grants = ingest.requests("grant");
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(grants[1].body)["upload_id"], "");
  EXPECT_EQ(nlohmann::json::parse(grants[1].body)["object_key"], "");
  EXPECT_EQ(completedKey("upload_id"), "up-2");
  // Every part of the new upload went out: nothing was carried over.
  int fresh = 0;
  for (const auto& put : ingest.requests("part")) fresh += put.uploadId == "up-2" ? 1 : 0;
  EXPECT_EQ(fresh, 11);
  expectObjectIs(completedKey());
}

TEST_F(UploadFlowTest, AStoredRefusalEndsTheNextRunWithoutARequest) {
  ingest.scriptNext("complete", {IngestReply{.status = 413, .body = "too big"}});
  const auto first = run();
  ASSERT_EQ(first.kind, Outcome::Kind::refused);
  EXPECT_EQ(first.code, "file_too_large");
  EXPECT_EQ(journal.record()->rejected, "file_too_large");

  ingest.clearLog();
  const auto second = run();
  EXPECT_EQ(second.kind, Outcome::Kind::refused);
  EXPECT_EQ(second.code, "file_too_large");
  EXPECT_TRUE(ingest.requests().empty());
}

TEST_F(UploadFlowTest, LinksAboutToExpireAreRenewedBeforeAnyPartGoesOut) {
  test::FakeIngest shortLived{dir / "store2", {.partSize = kPartSize, .expiresInSec = 100}};
  IngestClient shortClient{std::make_shared<HttpSession>(), shortLived.baseUrl(), "v1"};
  const auto grant = shortClient.grantUpload(static_cast<std::int64_t>(bytes.size()), "", "", "t");
  ASSERT_TRUE(grant.grant);
  EXPECT_EQ(grant.grant->expiresInSec, 100);
  const std::int64_t deadline = timer.nowSec() + grant.grant->expiresInSec;
  const auto store = journal.store();
  const auto partRun = sendParts(grant.grant->parts, grant.grant->partSize, UploadJournal{},
                                 [&] { return linksLeftSec(deadline, timer.nowSec()); },
                                 test::filePartPorts(shortClient, file, slices, store, timer));
  EXPECT_EQ(partRun.stop, PartStop::regrant());
  EXPECT_TRUE(shortLived.requests("part").empty());
}

TEST_F(UploadFlowTest, ACutConnectionOnAPartIsRetried) {
  ingest.scriptNext("part", {IngestReply{.status = 200, .dropConnection = true}});
  const auto outcome = run();
  ASSERT_EQ(outcome.kind, Outcome::Kind::delivered) << outcome.code;
  EXPECT_EQ(timer.sleeps(), (std::vector<std::int64_t>{2}));
  expectObjectIs(completedKey());
}

}  // namespace
}  // namespace quorbel::upload::upload_flow_test
