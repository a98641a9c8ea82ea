// The fake ingest service's own promises: the digest it checks on a
// completion is that of the parts as they are stored, whatever order they
// came in and however often one was sent; a completed object keeps its
// bytes; told to take the digest on trust, it still checks parts and size.
#include "tests/support/fake_ingest.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/temp_dir.h"
#include "upload_core/ingest_client.h"
#include "upload_core/sha256_stream.h"

namespace quorbel::test {
namespace {

constexpr std::int64_t kPartSize = 5;

std::string digestOf(const std::string& bytes) {
  upload::Sha256Stream stream;
  stream.update(bytes);
  return stream.digest();
}

class FakeIngestTest : public ::testing::Test {
 protected:
  // Sends part `n` (1-based) of `bytes`; the HTTP status.
  std::int64_t put(std::int64_t n, const std::string& bytes) {
    const auto offset = static_cast<std::size_t>((n - 1) * kPartSize);
    const std::string piece = bytes.substr(offset, static_cast<std::size_t>(kPartSize));
    const auto body = dir / ("body-" + std::to_string(n));
    writeFile(body, piece);
    return client.putPart(grant.parts.at(static_cast<std::size_t>(n - 1)).url, body,
                          static_cast<std::int64_t>(piece.size()), 10);
  }
  int complete(const std::string& digest) {
    return static_cast<int>(
        client.completeUpload(grant.objectKey, grant.uploadId, digest, kSize, "t").status);
  }
  std::string object() {
    const auto file = ingest.objectFile(grant.objectKey);
    return file ? readFile(*file) : std::string("(none)");
  }

  static constexpr std::int64_t kSize = 13;  // parts of 5, 5 and 3 bytes
  const std::string first = "0123456789abc";
  const std::string second = "0123456789ABC";
  TempDir dir;
  FakeIngest ingest{dir / "store", {.partSize = kPartSize}};
  upload::IngestClient client{std::make_shared<upload::HttpSession>(), ingest.baseUrl(), "v"};
  upload::UploadGrant grant = [&] {
    auto reply = client.grantUpload(kSize, "", "", "t");
    return reply.grant.value_or(upload::UploadGrant{});
  }();
};

TEST_F(FakeIngestTest, TheCheckedDigestIsThatOfThePartsAsStored) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, const std::string*>> puts;
    const std::string* stored;  // what the object must hold
  };
  const std::vector<Case> cases{
      {"in order", {{1, &first}, {2, &first}, {3, &first}}, &first},
      {"out of order", {{3, &first}, {1, &first}, {2, &first}}, &first},
      {"an early part sent again with other bytes",
       {{1, &first}, {2, &second}, {3, &second}, {1, &second}},
       &second},
      {"the last part sent again with other bytes",
       {{1, &second}, {2, &second}, {3, &first}, {3, &second}},
       &second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grant = client.grantUpload(kSize, "", "", "t").grant.value_or(upload::UploadGrant{});
    ASSERT_EQ(grant.parts.size(), 3u);
    for (const auto& [n, bytes] : c.puts) ASSERT_EQ(put(n, *bytes), 200);
    const std::string& other = c.stored == &first ? second : first;
    EXPECT_EQ(complete(digestOf(other)), 400);
    EXPECT_FALSE(ingest.objectFile(grant.objectKey).has_value());
    EXPECT_EQ(complete(digestOf(*c.stored)), 201);
    EXPECT_EQ(object(), *c.stored);
  }
}

TEST_F(FakeIngestTest, ACompletedObjectKeepsItsBytes) {
  for (std::int64_t n = 1; n <= 3; ++n) ASSERT_EQ(put(n, first), 200);
  ASSERT_EQ(complete(digestOf(first)), 201);
  ASSERT_EQ(put(2, second), 200);  // after the completion: not part of the object
  EXPECT_EQ(complete(digestOf(first)), 201);  // a repeated completion answers alike
  EXPECT_EQ(complete(digestOf(second)), 400);
  EXPECT_EQ(object(), first);
  EXPECT_EQ(object(), first);  // asked twice, joined once
}

TEST(FakeIngestOnTrust, ChecksThePartsAndTheSizeButNotTheDigest) {
  TempDir dir;
  FakeIngest ingest{dir / "store", {.partSize = kPartSize, .checkDigest = false}};
  upload::IngestClient client{std::make_shared<upload::HttpSession>(), ingest.baseUrl(), "v"};
  const std::string bytes = "0123456789";
  const auto grant = client.grantUpload(10, "", "", "t").grant.value_or(upload::UploadGrant{});
  ASSERT_EQ(grant.parts.size(), 2u);
  auto complete = [&](std::int64_t size) {
    return client.completeUpload(grant.objectKey, grant.uploadId, "not-a-digest", size, "t").status;
  };
  writeFile(dir / "body", bytes.substr(0, 5));
  ASSERT_EQ(client.putPart(grant.parts[0].url, dir / "body", 5, 10), 200);
  EXPECT_EQ(complete(10), 409);  // a part missing
  writeFile(dir / "body", bytes.substr(5));
  ASSERT_EQ(client.putPart(grant.parts[1].url, dir / "body", 5, 10), 200);
  EXPECT_EQ(complete(11), 400);
  EXPECT_EQ(complete(10), 201);
  const auto object = ingest.objectFile(grant.objectKey);
  ASSERT_TRUE(object);
  EXPECT_EQ(readFile(*object), bytes);
}

}  // namespace
}  // namespace quorbel::test
