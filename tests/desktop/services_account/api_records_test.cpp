#include <gtest/gtest.h>

#include <chrono>

#include "tests/desktop/services_account/api_fixture.h"

namespace quorbel::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono;

class RecordCalls : public ApiFixture {};

const Json kCreated = {{"recording_id", "r1"}, {"upload_token", "ut"}, {"size_limit", 1 << 30}};

TEST_F(RecordCalls, CreateWithoutMetaSendsEmptyTexts) {
  server.on("POST", "/recordings", json(kCreated));
  const auto created = client().createRecording(12345, "idem-1", "Звонок", "acc", std::nullopt);
  EXPECT_EQ(created.recordingID, "r1");
  EXPECT_EQ(created.uploadToken, "ut");
  EXPECT_EQ(created.sizeLimit, 1 << 30);

  const auto request = only("POST", "/recordings");
  EXPECT_EQ(request.body,
            R"({"source":"desktop","size":12345,"title":"Звонок","started_at":"","ended_at":"",)"
            R"("source_kind":"","source_app":"","calendar_event_id":""})");
  EXPECT_EQ(request.header("Idempotency-Key"), "idem-1");
  EXPECT_EQ(request.header("Authorization"), "Bearer acc");
  EXPECT_EQ(request.header("X-Client-Version"), kVersionTag);
}

TEST_F(RecordCalls, CreateWithMetaWritesWholeSecondDates) {
  server.on("POST", "/recordings", json(kCreated));
  RecordingFacts meta;
  meta.startedAt = sys_days{year{2024} / May / 1} + hours{9} + minutes{30} + milliseconds{420};
  meta.sourceKind = "app";
  meta.sourceApp = "us.zoom.xos";
  meta.eventID = "ev-7";
  client().createRecording(1, "k", "t", "acc", meta);
  const auto body = Json::parse(only("POST", "/recordings").body);
  EXPECT_EQ(body["started_at"], "2024-05-01T09:30:00Z");
  EXPECT_EQ(body["ended_at"], "");
  EXPECT_EQ(body["source_kind"], "app");
  EXPECT_EQ(body["source_app"], "us.zoom.xos");
  EXPECT_EQ(body["calendar_event_id"], "ev-7");
}

TEST_F(RecordCalls, CreateNeedsEveryReplyField) {
  for (const char* key : {"recording_id", "upload_token", "size_limit"}) {
    Json reply = kCreated;
    reply.erase(key);
    server.on("POST", "/recordings", json(reply));
    EXPECT_THROW(client().createRecording(1, "k", "t", "acc", std::nullopt), DecodeError) << key;
  }
  server.on("POST", "/recordings", ScriptedResponse{413, R"({"error":"too_large"})"});
  try {
    client().createRecording(1, "k", "t", "acc", std::nullopt);
    FAIL();
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), 413);
    EXPECT_EQ(error.body(), R"({"error":"too_large"})");
  }
}

TEST_F(RecordCalls, ChoiceSyncPutsTheListAndReadsTheServerDate) {
  const ChoiceWire mine{"app", "us.zoom.xos", "record", "2024-05-07T09:59:00.123Z"};
  const ChoiceWire theirs{"site", "meet.example", "never", "2024-05-07T09:00:00Z"};
  server.on("PUT", "/me/capture-choices",
            ScriptedResponse{200, encodeChoices({theirs}).dump(), "application/json",
                             {{"Date", "Tue, 07 May 2024 10:00:00 GMT"}}});
  const auto reply = client().syncCaptureChoices({mine}, "acc");
  EXPECT_EQ(reply.choices, std::vector<ChoiceWire>{theirs});
  EXPECT_EQ(reply.serverDate, sys_days{year{2024} / May / 7} + hours{10});

  const auto request = only("PUT", "/me/capture-choices");
  EXPECT_EQ(request.body,
            R"({"choices":[{"kind":"app","key":"us.zoom.xos","choice":"record",)"
            R"("updated_at":"2024-05-07T09:59:00.123Z"}]})");
  EXPECT_EQ(request.header("Authorization"), "Bearer acc");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(RecordCalls, ChoiceSyncEdges) {
  server.on("PUT", "/me/capture-choices", ScriptedResponse{200, R"({"choices":[]})"});
  const auto reply = client().syncCaptureChoices({}, "acc");
  EXPECT_TRUE(reply.choices.empty());
  EXPECT_FALSE(reply.serverDate);  // httplib sends no Date of its own on scripted replies
  EXPECT_EQ(only("PUT", "/me/capture-choices").body, R"({"choices":[]})");

  for (const char* body : {R"({})", R"({"choices":[{"kind":"app","key":"k","choice":"record"}]})",
                           R"({"choices":"none"})"}) {
    server.on("PUT", "/me/capture-choices", ScriptedResponse{200, body});
    EXPECT_THROW(client().syncCaptureChoices({}, "acc"), DecodeError) << body;
  }
}

TEST_F(RecordCalls, MeetingMatchAsksInOrderOnThePlainSession) {
  server.on("GET", "/calendar/match",
            json({{"candidates", {{{"event_id", "e1"}, {"title", "Планёрка"}}}},
                  {"pick", "e1"},
                  {"ask_user", false}}));
  const auto start = sys_days{year{2024} / May / 1} + hours{9};
  const auto match = client().meetingMatch(start, "app", "us.zoom.xos&x=1", "acc");
  ASSERT_TRUE(match.candidates);
  EXPECT_EQ(*match.candidates, (std::vector<MeetingCandidate>{{"e1", "Планёрка"}}));
  EXPECT_EQ(match.pick, "e1");
  EXPECT_EQ(match.askUser, false);

  const auto request = only("GET", "/calendar/match");
  const auto query = request.target.substr(request.target.find('?') + 1);
  EXPECT_EQ(query.rfind("started_at=2024-05-01T09%3A00%3A00Z&ended_at=", 0), 0u) << query;
  EXPECT_NE(query.find("&kind=app&app=us.zoom.xos%26x%3D1"), std::string::npos) << query;
  EXPECT_EQ(request.query.at("app"), "us.zoom.xos&x=1");
  EXPECT_FALSE(request.hasHeader("User-Agent"));
  EXPECT_FALSE(request.hasHeader("Content-Type"));
  EXPECT_EQ(request.header("Authorization"), "Bearer acc");
}

TEST_F(RecordCalls, MeetingMatchDecoding) {
  server.on("GET", "/calendar/match", ScriptedResponse{200, "{}"});
  const auto empty = client().meetingMatch(system_clock::now(), "k", "a", "t");
  EXPECT_FALSE(empty.candidates);
  EXPECT_FALSE(empty.pick);
  EXPECT_FALSE(empty.askUser);

  server.on("GET", "/calendar/match",
            ScriptedResponse{200, R"({"candidates":[{"event_id":"e1"}],"pick":"e1"})"});
  EXPECT_THROW(client().meetingMatch(system_clock::now(), "k", "a", "t"), DecodeError);
}

TEST_F(RecordCalls, PutPartSendsTheFileAndAnswersTheStatus) {
  writeFile(temp / "part-1", "0123456789");
  struct Case {
    int serverStatus;
    std::int64_t size;
    std::int64_t expected;
    std::size_t requests;
  };
  const Case cases[] = {
      {200, 10, 200, 1},
      {403, 10, 403, 1},
      {200, 11, 0, 0},  // the file on disk is not the part announced: nothing goes out
  };
  for (const auto& c : cases) {
    server.clearLog();
    // The ingest client keeps connections in a process-wide pool: closing
    // this one lets the server stop at once.
    server.on("PUT", "/bucket/part-1",
              ScriptedResponse{c.serverStatus, "", "text/plain", {{"Connection", "close"}}});
    EXPECT_EQ(client().putPart(server.baseUrl() + "/bucket/part-1?sig=abc", temp / "part-1",
                               c.size),
              c.expected);
    ASSERT_EQ(server.requestsTo("PUT", "/bucket/part-1").size(), c.requests);
    if (c.requests == 0) continue;
    const auto request = only("PUT", "/bucket/part-1");
    EXPECT_EQ(request.body, "0123456789");
    // Our headers never go to a storage address; the session's user agent does.
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_FALSE(request.hasHeader("X-Client-Version"));
    EXPECT_EQ(request.header("User-Agent"), ServerConfig::userAgent);
  }
}

TEST_F(RecordCalls, APartTransferIsBoundByTheSessionsWholeTransferLimit) {
  writeFile(temp / "part-1", "0123456789");
  // The shared session's 600 s, shortened so that the test need not wait.
  const HttpSession brief(HttpSession::Settings{ServerConfig::userAgent, 0.3});
  const ApiClient api(servers(), brief, ServerConfig::plainSession(), kVersionTag, temp.path());
  server.on("PUT", "/bucket/part-1", ScriptedResponse{200, ""});
  server.hold("PUT", "/bucket/part-1");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(api.putPart(server.baseUrl() + "/bucket/part-1?sig=abc", temp / "part-1", 10), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  server.releaseHeld();
}

}  // namespace
}  // namespace quorbel::test
