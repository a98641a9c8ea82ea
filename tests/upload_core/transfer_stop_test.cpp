#include "upload_core/transfer_stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "tests/support/loopback_server.h"
#include "tests/support/stalling_lookup.h"

namespace quorbel::upload {
namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Handle {
  Handle(const std::string& url, std::string* body) : curl(curl_easy_init()) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  }
  ~Handle() { curl_easy_cleanup(curl); }
  CURL* curl;
};

class TransferStopTest : public ::testing::Test {
 protected:
  test::LoopbackServer server;
};

// A transfer ends as curl_easy_perform's would, whether its token can stop
// or not, and one stopped before it begins sends nothing.
TEST_F(TransferStopTest, AnAnsweredTransferEndsAsItWouldWithoutAStop) {
  server.on("GET", "/hello", test::ScriptedResponse{.status = 200, .body = "hi"});
  struct Case {
    const char* name;
    bool stoppable;
    bool stoppedBefore;
    CURLcode code;
    std::string body;
    std::size_t requests;
  };
  const Case cases[] = {
      {"a token that never stops", false, false, CURLE_OK, "hi", 1},
      {"a stoppable token", true, false, CURLE_OK, "hi", 1},
      {"a token stopped before the start", true, true, CURLE_ABORTED_BY_CALLBACK, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearLog();
    std::string body;
    Handle handle(server.baseUrl() + "/hello", &body);
    std::stop_source source;
    if (c.stoppedBefore) source.request_stop();
    const std::stop_token token = c.stoppable ? source.get_token() : std::stop_token();
    for (int round = 0; round < 2; ++round) {
      body.clear();
      EXPECT_EQ(performUntilStop(handle.curl, token), c.code);
      EXPECT_EQ(body, c.body);
    }
    EXPECT_EQ(server.requestCount(), 2 * c.requests);
  }
}

// A server that accepted and never answers: the stop, from another thread,
// ends the transfer while the server still holds it; the next transfer on
// the same thread and handle goes through.
TEST_F(TransferStopTest, AStopEndsATransferTheServerNeverAnswers) {
  server.on("GET", "/hung", test::ScriptedResponse{.status = 200, .body = "late"});
  server.on("GET", "/after", test::ScriptedResponse{.status = 200, .body = "after"});
  server.hold("GET", "/hung");
  std::string body;
  Handle handle(server.baseUrl() + "/hung", &body);
  std::stop_source source;
  auto ended = std::async(std::launch::async, [&] {
    const CURLcode hung = performUntilStop(handle.curl, source.get_token());
    curl_easy_setopt(handle.curl, CURLOPT_URL, (server.baseUrl() + "/after").c_str());
    std::stop_source fresh;
    const CURLcode after = performUntilStop(handle.curl, fresh.get_token());
    return std::make_pair(hung, after);
  });
  ASSERT_TRUE(server.waitForHeld(1));
  source.request_stop();
  const auto [hung, after] = ended.get();
  // Still held here: the server never let the first request go.
  EXPECT_TRUE(server.waitForHeld(1, std::chrono::milliseconds(0)));
  server.releaseHeld();
  EXPECT_EQ(hung, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(after, CURLE_OK);
  EXPECT_EQ(body, "after");
}

// A name whose lookup never ends, as behind a name server that does not
// answer: the stop ends the transfer while the lookup still hangs, rather
// than when the lookup gives up (10 s and more).
TEST_F(TransferStopTest, AStopEndsATransferWhoseNameLookupHangs) {
  std::string body;
  Handle handle("http://ingest.stall.test:" + std::to_string(server.port()) + "/", &body);
  std::stop_source source;
  auto ended = std::async(std::launch::async, [&] { return performUntilStop(handle.curl, source.get_token()); });
  ASSERT_TRUE(quorbel_wait_for_stalled_lookups(1, 10000));
  source.request_stop();
  // The bound only turns a transfer that waits for the lookup into a failure.
  const bool endedWhileStalled = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  quorbel_release_stalled_lookups();
  EXPECT_TRUE(endedWhileStalled);
  EXPECT_EQ(ended.get(), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace quorbel::upload
