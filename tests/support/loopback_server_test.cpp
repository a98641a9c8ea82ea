#include "tests/support/loopback_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quorbel::test {
namespace {

struct Reply {
  long status = 0;
  CURLcode code = CURLE_OK;
  std::string body;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply send(const std::string& method, const std::string& url, const std::string& body = {}) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "X-Client-Version: test/1");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

TEST(LoopbackServerTest, AnswersFromTheScriptAndLogsEveryRequest) {
  LoopbackServer server;
  server.on("POST", "/v1/auth/login", ScriptedResponse{200, R"({"ok":true})"});
  server.on("PUT", "/parts/*", ScriptedResponse{201, ""});
  server.on("PUT", "/parts/special", ScriptedResponse{202, ""});

  EXPECT_EQ(send("POST", server.baseUrl() + "/v1/auth/login?x=a%20b", "{}").body, R"({"ok":true})");
  EXPECT_EQ(send("PUT", server.baseUrl() + "/parts/3", "abc").status, 201);
  EXPECT_EQ(send("PUT", server.baseUrl() + "/parts/special", "abc").status, 202);
  EXPECT_EQ(send("GET", server.baseUrl() + "/unscripted").status, 404);

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/v1/auth/login");
  EXPECT_EQ(log[0].query.at("x"), "a b");
  EXPECT_EQ(log[0].body, "{}");
  EXPECT_EQ(log[0].header("x-client-version"), "test/1");
  EXPECT_EQ(server.requestsTo("PUT", "/parts/*").size(), 2u);
}

TEST(LoopbackServerTest, SequencesAdvanceThenRepeatTheLastAnswer) {
  LoopbackServer server;
  server.onSequence("GET", "/s", {ScriptedResponse{500, ""}, ScriptedResponse{200, "ok"}});
  EXPECT_EQ(send("GET", server.baseUrl() + "/s").status, 500);
  EXPECT_EQ(send("GET", server.baseUrl() + "/s").status, 200);
  EXPECT_EQ(send("GET", server.baseUrl() + "/s").status, 200);
}

TEST(LoopbackServerTest, DroppedConnectionIsATransportFailure) {
  LoopbackServer server;
  ScriptedResponse drop;
  drop.dropConnection = true;
  server.on("GET", "/drop", drop);
  EXPECT_NE(send("GET", server.baseUrl() + "/drop").code, CURLE_OK);
}

TEST(LoopbackServerTest, HeldRequestsWaitUntilReleasedAndCountAsInFlight) {
  LoopbackServer server;
  server.on("PUT", "/p", ScriptedResponse{200, "done"});
  server.hold("PUT", "/p");
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(std::async(std::launch::async, [&] { return send("PUT", server.baseUrl() + "/p", "x"); }));
  }
  ASSERT_TRUE(server.waitForHeld(3));
  EXPECT_EQ(server.maxInFlight(), 3u);
  server.releaseHeld();
  for (auto& r : replies) EXPECT_EQ(r.get().body, "done");
}

TEST(LoopbackServerTest, StopsWhenDestroyedRightAfterStarting) {
  for (int i = 0; i < 20; ++i) LoopbackServer server;  // hangs if stop() can miss the accept loop
}

}  // namespace
}  // namespace quorbel::test
