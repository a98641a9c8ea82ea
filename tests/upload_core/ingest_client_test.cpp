#include "upload_core/ingest_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/fake_ingest.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace quorbel::upload {
namespace {

using test::FakeIngest;

// A loopback port that nothing listens on: bound once, then let go.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}
using test::IngestReply;

class IngestClientTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  FakeIngest ingest{dir / "store"};
  // A session of the test's own: its kept-alive connections close before the
  // servers stop, so no server waits out its keep-alive time.
  IngestClient client{std::make_shared<HttpSession>(), ingest.baseUrl(), "1.4.0 (77)"};
};

TEST_F(IngestClientTest, GrantAndCompleteCarryExactlyTheirHeadersAndBodies) {
  const auto grant = client.grantUpload(100'000, "", "", "tok-1");
  ASSERT_EQ(grant.status, 200);
  ASSERT_TRUE(grant.grant);
  const auto completeReply =
      client.completeUpload(grant.grant->objectKey, grant.grant->uploadId, "ab12", 100'000, "tok-1");
  EXPECT_EQ(completeReply.status, 409);  // nothing uploaded yet
  EXPECT_EQ(completeReply.error, "upload incomplete");

  const auto requests = ingest.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.kind);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Client-Version"), "1.4.0 (77)");
  }
  EXPECT_EQ(requests[0].path, "/ingest/uploads/grant");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body),
            nlohmann::json::parse(R"({"size":100000,"object_key":"","upload_id":""})"));
  EXPECT_EQ(requests[1].path, "/ingest/uploads/complete");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body),
            (nlohmann::json{{"object_key", grant.grant->objectKey},
                            {"upload_id", grant.grant->uploadId},
                            {"sha256", "ab12"},
                            {"size", 100'000}}));
}

TEST_F(IngestClientTest, AnEmptyTokenStillSendsTheBearerHeader) {
  client.grantUpload(1, "", "", "");
  const auto r = ingest.requests("grant").at(0);
  EXPECT_TRUE(r.hasHeader("Authorization"));
  EXPECT_EQ(r.header("Authorization").rfind("Bearer", 0), 0u);
}

TEST_F(IngestClientTest, RepliesBecomeValues) {
  const std::string good =
      R"({"object_key":"k","upload_id":"u","part_size":10,
          "parts":[{"part":1,"size":10,"url":"https://s.example/1"}]})";
  struct Case {
    const char* name;
    IngestReply reply;
    IngestResponse expected;
  };
  UploadGrant minimal{"k", "u", 10, {{1, 10, "https://s.example/1"}}, {}, 0};
  auto withBody = [](int status, std::string body) {
    IngestReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  const std::vector<Case> cases = {
      {"grant without optional keys", withBody(200, good), {200, "", minimal}},
      {"grant with done and lifetime",
       withBody(200, R"({"object_key":"k","upload_id":"u","part_size":10,"parts":[],
                         "done":[{"part":1,"size":10}],"expires_in_sec":900})"),
       {200, "", UploadGrant{"k", "u", 10, {}, {{1, 10}}, 900}}},
      {"no part size", withBody(200, R"({"object_key":"k","upload_id":"u"})"), {200, "", std::nullopt}},
      {"part size as text", withBody(200, R"({"object_key":"k","upload_id":"u","part_size":"10"})"),
       {200, "", std::nullopt}},
      {"part without url",
       withBody(200, R"({"object_key":"k","upload_id":"u","part_size":10,"parts":[{"part":1,"size":10}]})"),
       {200, "", std::nullopt}},
      {"plain http part address elsewhere",
       withBody(200, R"({"object_key":"k","upload_id":"u","part_size":10,
                         "parts":[{"part":1,"size":10,"url":"http://192.0.2.7/p1"}]})"),
       {200, "", std::nullopt}},
      {"file part address",
       withBody(200, R"({"object_key":"k","upload_id":"u","part_size":10,
                         "parts":[{"part":1,"size":10,"url":"file:///etc/passwd"}]})"),
       {200, "", std::nullopt}},
      {"relative part address",
       withBody(200, R"({"object_key":"k","upload_id":"u","part_size":10,
                         "parts":[{"part":1,"size":10,"url":"/parts/1"}]})"),
       {200, "", std::nullopt}},
      {"not json", withBody(200, "<html>"), {200, "", std::nullopt}},
      {"completion", withBody(201, R"({"object_key":"k"})"), {201, "", std::nullopt}},
      {"body kept as sent", withBody(409, "upload incomplete\n"), {409, "upload incomplete\n", std::nullopt}},
      {"body not utf-8", withBody(500, "\xff\xfe oops"), {500, "", std::nullopt}},
      {"redirect not followed", withBody(302, ""), {302, "", std::nullopt}},
      {"cut connection", IngestReply{.status = 200, .body = good, .dropConnection = true},
       {0, "", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ingest.scriptNext("grant", {c.reply});
    EXPECT_EQ(client.grantUpload(10, "", "", "t"), c.expected);
  }
}

TEST(IngestClient, NoServerMeansStatusZero) {
  const int port = closedPort();
  IngestClient client(std::make_shared<HttpSession>(), "http://127.0.0.1:" + std::to_string(port), "v");
  EXPECT_EQ(client.grantUpload(1, "", "", "t"), IngestResponse{});
  test::TempDir dir;
  test::writeFile(dir / "p", "abc");
  EXPECT_EQ(client.putPart("http://127.0.0.1:" + std::to_string(port) + "/p", dir / "p", 3, 5), 0);
}

TEST_F(IngestClientTest, PartsGoOutBareAndOnlyWhenWholeAndAllowed) {
  test::LoopbackServer storage;
  storage.on("PUT", "/p*", test::ScriptedResponse{200, ""});
  storage.on("PUT", "/moved", test::ScriptedResponse{307, "", "text/plain", {{"Location", "/p/elsewhere"}}});
  IngestClient bare{std::make_shared<HttpSession>(), "", ""};  // goes before the storage
  test::writeFile(dir / "part", std::string(70'000, 'z'));

  EXPECT_EQ(bare.putPart(storage.baseUrl() + "/p/1?sig=x", dir / "part", 70'000, 120), 200);
  const auto sent = storage.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, std::string(70'000, 'z'));
  for (const char* header : {"X-Client-Version", "Authorization", "Content-Type", "Cookie"}) {
    EXPECT_FALSE(sent[0].hasHeader(header)) << header;
  }
  EXPECT_EQ(sent[0].query.at("sig"), "x");

  storage.clearLog();
  struct Refused {
    const char* name;
    std::string url;
    std::int64_t size;
  };
  for (const auto& r : std::vector<Refused>{
           {"one byte short", storage.baseUrl() + "/p/2", 70'001},
           {"one byte long", storage.baseUrl() + "/p/2", 69'999},
           {"plain http elsewhere", "http://192.0.2.7/p/3", 70'000},
           {"ftp", "ftp://127.0.0.1:" + std::to_string(storage.port()) + "/p/4", 70'000},
           {"not an address", "p/5", 70'000}}) {
    EXPECT_EQ(bare.putPart(r.url, dir / "part", r.size, 120), 0) << r.name;
  }
  EXPECT_EQ(bare.putPart(storage.baseUrl() + "/p/6", dir / "missing", 0, 120), 0);
  EXPECT_EQ(storage.requestCount(), 0u);

  EXPECT_EQ(bare.putPart(storage.baseUrl() + "/moved", dir / "part", 70'000, 120), 307);
  EXPECT_EQ(storage.requestCount(), 1u);  // the redirect is not followed
}

}  // namespace
}  // namespace quorbel::upload
