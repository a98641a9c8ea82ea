// The fake ingest service's own promises: the digest it checks on a
// completion is that of the parts as they are stored, whatever order they
// came in and however often one was sent; a completed object keeps its
// bytes; told to take the digest on trust, it still checks parts and size;
// a client cut off mid-request is over, in the log, once the service says
// its connections are done.
#include "tests/support/fake_ingest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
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

// A client killed at some point of its requests: the bytes it got out, on
// connections closed at once. Once the service says its connections are
// done, what it will ever log of them is in the log.
struct CutClient {
  const char* name;
  int connections;
  bool headersWhole;
  bool bodyStarted;
};

void PrintTo(const CutClient& cut, std::ostream* out) { *out << cut.name; }

class FakeIngestCut : public FakeIngestTest, public ::testing::WithParamInterface<CutClient> {};

TEST_P(FakeIngestCut, ItsRequestsAreLoggedWhenTheConnectionsAreDone) {
  const CutClient cut = GetParam();
  const std::string path = grant.parts.at(0).url.substr(ingest.rootUrl().size());
  std::string text = "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n";
  if (cut.headersWhole) text += "\r\n";
  if (cut.bodyStarted) text += "01";
  for (int i = 0; i < cut.connections; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(ingest.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  ASSERT_TRUE(ingest.waitForConnectionsDone()) << "a cut connection stayed open";
  const auto parts = ingest.requests("part");
  EXPECT_EQ(parts.size(), cut.headersWhole ? static_cast<std::size_t>(cut.connections) : 0u);
  for (const auto& part : parts) EXPECT_LT(part.bodyBytes, kPartSize);
  EXPECT_EQ(ingest.storedParts(grant.uploadId).count(1), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, FakeIngestCut,
    ::testing::Values(CutClient{"HeadersHalfSent", 1, false, false},
                      CutClient{"HeadersSentNoBody", 1, true, false},
                      CutClient{"BodyStarted", 1, true, true},
                      CutClient{"ThreePartsAtOnce", 3, true, true}),
    [](const ::testing::TestParamInfo<CutClient>& cut) { return std::string(cut.param.name); });

}  // namespace
}  // namespace quorbel::test
