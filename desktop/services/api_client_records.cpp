#include <chrono>

#include "desktop/services/api_client.h"
#include "desktop/services/telemetry.h"
#include "desktop/services/url_text.h"

namespace quorbel {

CreateResult ApiClient::createRecording(std::int64_t size, const std::string& idempotencyKey,
                                        const std::string& title, const std::string& bearer,
                                        const std::optional<RecordingFacts>& meta) const {
  const auto date = [](const std::optional<WallTime>& time) {
    return time ? iso8601(*time) : std::string();
  };
  nlohmann::ordered_json body = {
      {"source", "desktop"},
      {"size", size},
      {"title", title},
      {"started_at", meta ? date(meta->startedAt) : ""},
      {"ended_at", meta ? date(meta->endedAt) : ""},
      {"source_kind", meta ? meta->sourceKind : ""},
      {"source_app", meta ? meta->sourceApp : ""},
      {"calendar_event_id", meta ? meta->eventID : ""},
  };
  const auto reply = postJSONRaw(appendPath(servers_.bff, "recordings"), body, bearer,
                                 {{"Idempotency-Key", idempotencyKey}});
  return CreateResult::decode(reply.body);
}

ApiClient::ChoicesReply ApiClient::syncCaptureChoices(const std::vector<ChoiceWire>& choices,
                                                      const std::string& bearer) const {
  HttpRequest request;
  request.method = "PUT";
  request.url = appendPath(servers_.bff, "me/capture-choices");
  request.headers = upload::RequestHeaders::build(clientVersion_, bearer, "application/json");
  request.body = encodeChoices(choices).dump();
  const auto reply = sendChecked(*session_, request);
  ChoicesReply result;
  if (auto date = reply.header("Date")) result.serverDate = httpDate(*date);
  result.choices = decodeChoices(reply.body);
  return result;
}

MeetingMatch ApiClient::meetingMatch(WallTime startedAt, const std::string& kind,
                                     const std::string& app, const std::string& bearer) const {
  HttpRequest request;
  request.url = appendPath(servers_.bff, "calendar/match") + "?" +
                encodeQuery({{"started_at", iso8601(startedAt)},
                             {"ended_at", iso8601(std::chrono::system_clock::now())},
                             {"kind", kind},
                             {"app", app}});
  request.headers = upload::RequestHeaders::build(clientVersion_, bearer, std::nullopt);
  // The calendar is asked on a session of its own, with the HTTP library's
  // defaults rather than the shared session's.
  return MeetingMatch::decode(sendChecked(*plainSession_, request).body);
}

std::int64_t ApiClient::putPart(const std::string& url, const std::filesystem::path& bodyFile,
                               std::int64_t size) const {
  // Over the shared session's pool: its user agent and its limit on a whole
  // transfer hold for parts too.
  const upload::IngestClient ingest(session_->pool(), servers_.ingest, clientVersion_, stop_);
  const std::int64_t status =
      ingest.putPart(url, bodyFile, size, upload::IngestClient::partTimeoutSec);
  if (status < 200 || status > 299) {
    Telemetry::crumb("часть " + std::to_string(status), "upload", Telemetry::Level::error,
                     {{"код", status}, {"байт", size}});
  }
  return status;
}

void ApiClient::crumbDirect(const std::string& step, const upload::IngestResponse& response) {
  const bool ok = response.status >= 200 && response.status <= 299;
  Telemetry::crumb(step + " " + std::to_string(response.status), "upload",
                   ok ? Telemetry::Level::info : Telemetry::Level::error,
                   {{"код", response.status}, {"шаг", step}});
}

}  // namespace quorbel
