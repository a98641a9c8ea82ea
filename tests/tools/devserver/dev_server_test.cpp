// The dev server is reachable by every local user: what it shows and what it
// stores must need what only its own user holds.
#include "tools/devserver/dev_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/body_limit.h"
#include "tests/support/temp_dir.h"
#include "upload_core/ingest_client.h"
#include "upload_core/sha256_stream.h"

namespace quorbel::devserver {
namespace {

constexpr std::int64_t kPartSize = 4;
const std::string kBytes = "0123456789";  // parts of 4, 4 and 2 bytes

class DevServerTest : public ::testing::Test {
 protected:
  httplib::Client client(int port = 0) {
    httplib::Client c("127.0.0.1", port != 0 ? port : server.api().port());
    c.set_connection_timeout(10);
    c.set_read_timeout(10);
    return c;
  }
  static httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }
  // An access token, then a recording's upload token, as the application gets them.
  std::pair<std::string, std::string> signIn() {
    auto c = client();
    const auto login = c.Post("/auth/login", R"({"email":"me@example.test","password":"pw"})",
                              "application/json");
    EXPECT_TRUE(login && login->status == 200);
    const auto access = nlohmann::json::parse(login->body)["access_token"].get<std::string>();
    const auto created = c.Post("/recordings", bearer(access), R"({"size":10,"title":"t"})",
                                "application/json");
    EXPECT_TRUE(created && created->status == 201);
    return {access, nlohmann::json::parse(created->body)["upload_token"].get<std::string>()};
  }
  std::int64_t putPart(const std::string& url, const std::string& bytes) {
    test::writeFile(dir / "part", bytes);
    return ingest.putPart(url, dir / "part", static_cast<std::int64_t>(bytes.size()), 10);
  }

  test::TempDir dir;
  DevServer server{{dir / "store", "me@example.test", "pw", kPartSize, 3600}};
  upload::IngestClient ingest{std::make_shared<upload::HttpSession>(), server.ingestBase(), "v"};
};

// A client killed between the server's rotation and keeping the new token
// still holds the old one: that one is good until its successor is used.
TEST_F(DevServerTest, ARotatedRefreshTokenIsGoodUntilItsSuccessorIsUsed) {
  auto c = client();
  const auto login = c.Post("/auth/login", R"({"email":"me@example.test","password":"pw"})",
                            "application/json");
  ASSERT_TRUE(login && login->status == 200);
  std::map<std::string, std::string> tokens{
      {"r1", nlohmann::json::parse(login->body)["refresh_token"].get<std::string>()}};
  struct Step {
    const char* use;
    int status;
    const char* keepAs;  // the rotated token of a success
  };
  const Step steps[] = {
      {"r1", 200, "r2"},  // the answer is lost: the client still holds r1
      {"r1", 200, "r3"},  // r1 again: good, and r2, never used, is gone
      {"r2", 401, ""},
      {"r3", 200, "r4"},  // r3's first use spends r1
      {"r1", 401, ""},
      {"r4", 200, "r5"},
      {"r3", 401, ""},
      {"r5", 200, "r6"},
      {"r4", 401, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.use) + " -> " + std::to_string(step.status));
    const nlohmann::json body{{"refresh_token", tokens[step.use]}, {"client_type", "desktop"}};
    const auto reply = c.Post("/auth/refresh", body.dump(), "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, step.status);
    if (reply->status == 200) {
      const auto json = nlohmann::json::parse(reply->body);
      EXPECT_EQ(c.Get("/auth/me", bearer(json["access_token"].get<std::string>()))->status, 200);
      tokens[step.keepAs] = json["refresh_token"].get<std::string>();
    }
  }
}

// Two copies of the application on one keychain refresh with the same token
// at the same moment: each is answered as a retry of the other, never as a
// stranger's token, which would sign the user out.
TEST_F(DevServerTest, RefreshesWithOneTokenAtOnceAreAllAnswered) {
  constexpr int kRounds = 40;
  constexpr int kCopies = 6;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto c = client();
    const auto login = c.Post("/auth/login", R"({"email":"me@example.test","password":"pw"})",
                              "application/json");
    ASSERT_TRUE(login && login->status == 200);
    const nlohmann::json body{
        {"refresh_token", nlohmann::json::parse(login->body)["refresh_token"].get<std::string>()}};
    std::atomic<int> waiting{kCopies};
    std::vector<int> statuses(kCopies, 0);
    std::vector<std::thread> copies;
    for (int i = 0; i < kCopies; ++i) {
      copies.emplace_back([&, i] {
        auto own = client();
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        const auto reply = own.Post("/auth/refresh", body.dump(), "application/json");
        statuses[static_cast<std::size_t>(i)] = reply ? reply->status : -1;
      });
    }
    for (auto& copy : copies) copy.join();
    refused += static_cast<int>(std::count_if(statuses.begin(), statuses.end(), [](int s) { return s != 200; }));
  }
  EXPECT_EQ(refused, 0);
}

TEST_F(DevServerTest, TheStatePageAnswersOnlyTheSecret) {
  auto c = client();
  const auto [access, uploadToken] = signIn();
  for (const char* path : {"/state.json", "/"}) {
    SCOPED_TRACE(path);
    for (const auto& headers :
         {httplib::Headers{}, bearer(""), bearer(access), bearer(uploadToken),
          bearer(server.secret().substr(1)), bearer(server.secret() + "0"),
          httplib::Headers{{"Authorization", server.secret()}}}) {
      const auto refused = c.Get(path, headers);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 401);
      EXPECT_EQ(refused->body.find("\"t\""), std::string::npos) << "no title leaks";
    }
    const auto shown = c.Get(path, bearer(server.secret()));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, 200);
  }
  EXPECT_EQ(server.secret().size(), 64u);
  EXPECT_NE(DevServer({dir / "other", "a@b.test", "pw"}).secret(), server.secret());
}

TEST_F(DevServerTest, UploadsNeedTheRecordingsTokenAndTheGrantedAddress) {
  const auto [access, uploadToken] = signIn();
  for (const std::string& wrong : {std::string(), std::string("forged"), access}) {
    EXPECT_EQ(ingest.grantUpload(10, "", "", wrong).status, 401) << wrong;
  }
  const auto granted = ingest.grantUpload(10, "", "", uploadToken);
  ASSERT_EQ(granted.status, 200);
  ASSERT_TRUE(granted.grant);
  const auto& grant = *granted.grant;
  ASSERT_EQ(grant.parts.size(), 3u);

  // An address with its secret cut off or changed stores nothing.
  const std::string first = grant.parts[0].url;
  const std::string unsigned_ = first.substr(0, first.find('?'));
  EXPECT_EQ(putPart(unsigned_, "0123"), 403);
  EXPECT_EQ(putPart(unsigned_ + "?sig=s1", "0123"), 403);
  EXPECT_EQ(putPart(first + "0", "0123"), 403);
  EXPECT_TRUE(server.ingest().storedParts(grant.uploadId).empty());

  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(putPart(grant.parts[i].url, kBytes.substr(i * kPartSize, kPartSize)), 200);
  }
  upload::Sha256Stream stream;
  stream.update(kBytes);
  const std::string digest = stream.digest();
  EXPECT_EQ(ingest.completeUpload(grant.objectKey, grant.uploadId, digest, 10, access).status, 401);
  EXPECT_EQ(ingest.completeUpload(grant.objectKey, grant.uploadId, digest, 10, uploadToken).status, 201);
  const auto object = server.ingest().objectFile(grant.objectKey);
  ASSERT_TRUE(object);
  EXPECT_EQ(test::readFile(*object), kBytes);
}

TEST_F(DevServerTest, TheSinkStoresNothing) {
  auto c = client(server.ingest().port());
  const auto put = c.Put("/sink/x", std::string(1000, 'x'), "application/octet-stream");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 413);
  EXPECT_FALSE(std::filesystem::exists(dir / "store" / "sink-x"));
}

// Headers alone, as a client that means to send a body after them; the
// reply read, at most 10 s. A server that waited for the body first would
// send nothing back.
std::string headersOnly(int port, const std::string& head) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    pollfd ready{fd, POLLIN, 0};
    char buffer[4096];
    while (::poll(&ready, 1, 10000) == 1) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return reply;
}

// Every service refuses a body past its bound from its headers, before
// reading it, and keeps nothing of what it refused.
TEST_F(DevServerTest, EveryBodyIsBoundedBeforeItIsRead) {
  const std::string auth = "X-Sentry-Auth: Sentry sentry_key=" + server.tracker().publicKey() + "\r\n";
  const std::string huge = "Content-Length: 104857600\r\n";  // 100 MB, never sent
  struct Case {
    const char* name;
    int port;
    std::string head;
    const char* status;
  };
  const int tracker = server.tracker().server().port();
  const int api = server.api().port();
  const int ingestPort = server.ingest().port();
  const Case cases[] = {
      {"an envelope without the key", tracker, "POST /api/42/envelope/ HTTP/1.1\r\n" + huge, "413"},
      {"an envelope with the key", tracker, "POST /api/42/envelope/ HTTP/1.1\r\n" + auth + huge, "413"},
      {"a chunked envelope", tracker, "POST /api/42/envelope/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", "411"},
      {"a sign-in", api, "POST /auth/login HTTP/1.1\r\n" + huge, "413"},
      {"a sign-in of untold length", api, "POST /auth/login HTTP/1.1\r\n", "411"},
      {"a grant", ingestPort, "POST /ingest/uploads/grant HTTP/1.1\r\n" + huge, "413"},
      {"a part", ingestPort, "PUT /parts/u/1?sig=x HTTP/1.1\r\nContent-Length: 5\r\n", "413"},
      {"a single-file upload past the queue",ingestPort,
       "POST /uploads/file HTTP/1.1\r\nContent-Length: 5368709121\r\n", "413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = headersOnly(c.port, c.head + "Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << reply;
  }
  EXPECT_TRUE(server.tracker().allBodies().empty());
  EXPECT_TRUE(server.tracker().items().empty());

  // Under the bound, what is refused is still not kept: an envelope without
  // the key, a sign-in with a wrong password.
  auto trackerClient = client(tracker);
  const auto unkeyed = trackerClient.Post("/api/42/envelope/", std::string(1000, 'x'), "application/x-sentry-envelope");
  ASSERT_TRUE(unkeyed);
  EXPECT_EQ(unkeyed->status, 401);
  EXPECT_TRUE(server.tracker().allBodies().empty());
  const auto refused = client().Post("/auth/login", R"({"email":"me@example.test","password":"wrong-pw-1234"})",
                                     "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  for (const auto& request : server.api().requests()) {
    EXPECT_EQ(request.body.find("wrong-pw-1234"), std::string::npos);
  }
  for (const auto& request : server.tracker().server().requests()) EXPECT_TRUE(request.body.empty());
}

// A refused request leaves nothing of what it carried in the log, whatever
// it carried, and one with more header lines than the bound is refused before
// any route sees it, on every service.
TEST_F(DevServerTest, WhatARefusedRequestCarriedIsNotKept) {
  auto c = client();
  httplib::Headers carried{{"X-Carried", std::string(4000, 'h')}, {"Authorization", "Bearer not-a-token"}};
  const auto refused = c.Post("/auth/login?who=someone-else&pw=in-the-query", carried,
                              R"({"email":"me@example.test","password":"wrong-pw-1234"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  const auto me = c.Get("/auth/me?carried=1", carried);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 401);
  const auto logged = server.api().requests();
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& request : logged) {
    SCOPED_TRACE(request.path);
    EXPECT_TRUE(request.headers.empty());
    EXPECT_TRUE(request.query.empty());
    EXPECT_EQ(request.target, request.path);
    EXPECT_TRUE(request.body.empty());
  }
  EXPECT_EQ(logged[0].method, "POST");
  EXPECT_EQ(logged[0].path, "/auth/login");
  EXPECT_EQ(logged[1].path, "/auth/me");

  // What is answered stays as it came.
  const auto [access, uploadToken] = signIn();
  const auto accepted = server.api().requestsTo("POST", "/recordings");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].header("Authorization"), "Bearer " + access);

  struct Case {
    const char* name;
    int port;
    std::string head;
  };
  const Case services[] = {
      {"the API", server.api().port(), "GET /auth/me HTTP/1.1\r\n"},
      {"the ingest service", server.ingest().port(), "POST /ingest/uploads/grant HTTP/1.1\r\nContent-Length: 0\r\n"},
      {"the error tracker", server.tracker().server().port(), "POST /api/42/envelope/ HTTP/1.1\r\nContent-Length: 0\r\n"},
  };
  const std::size_t before = server.api().requestCount();
  const std::size_t trackerBefore = server.tracker().server().requestCount();
  for (const auto& service : services) {
    SCOPED_TRACE(service.name);
    for (const std::size_t lines : {test::kMaxRequestHeaders, test::kMaxRequestHeaders + 1, std::size_t{6000}}) {
      SCOPED_TRACE(lines);
      // Host and the request's own lines count too: "lines" is the total.
      std::string head = service.head + "Host: 127.0.0.1\r\n";
      const std::size_t have = service.head.find("Content-Length") != std::string::npos ? 2 : 1;
      for (std::size_t i = have; i < lines; ++i) head += "X-Line-" + std::to_string(i) + ": " + std::string(64, 'v') + "\r\n";
      const std::string reply = headersOnly(service.port, head + "\r\n");
      if (lines <= test::kMaxRequestHeaders) {
        EXPECT_NE(reply.substr(0, 12), "HTTP/1.1 431") << reply;
      } else {
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 431") << reply;
      }
    }
  }
  // Only the requests under the bound reached a route.
  EXPECT_EQ(server.api().requestCount(), before + 1);
  EXPECT_EQ(server.tracker().server().requestCount(), trackerBefore + 1);
}

}  // namespace
}  // namespace quorbel::devserver
