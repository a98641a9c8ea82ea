#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/services/api_error.h"
#include "desktop/services/api_types.h"
#include "desktop/services/http_session.h"
#include "desktop/services/server_config.h"
#include "upload_core/ingest_client.h"

namespace quorbel {

// The application's calls to its own servers. Every call blocks until its
// reply is in (callers run it off the main thread), throws ApiError for a
// reply outside 2xx, TransportError when no reply came and DecodeError for a
// reply of the wrong shape. Safe to use from several threads at once.
class ApiClient {
 public:
  // The process's servers and sessions.
  ApiClient();
  ApiClient(ServerConfig servers, const HttpSession& session, const HttpSession& plainSession,
            std::string clientVersion, std::filesystem::path uploadFolder);

  // The client version tag of this build, from the running copy's info.
  static const std::string& clientVersion();
  static std::string clientVersionFrom(const ServerConfig::InfoLookup& info);

  // The reply check of every call: leaves the "http" breadcrumb and throws
  // ApiError for a status outside 200–299 or a reply without a status.
  static void ensureOK(const HttpResponse& response);

  // Auth server.
  TokenPair login(const std::string& email, const std::string& password) const;
  TokenPair refresh(const std::string& refreshToken) const;
  TokenPair exchangeHandoff(const std::string& code, const std::string& verifier) const;
  // The account's e-mail; absent also when the reply does not decode.
  std::optional<std::string> me(const std::string& bearer) const;
  std::optional<std::string> applePendingInfo(const std::string& pending,
                                              const std::string& verifier) const;
  TokenPair applePendingCreate(const std::string& pending, const std::string& verifier) const;
  void applePendingCancel(const std::string& pending, const std::string& verifier) const;
  // The reply body, unparsed.
  std::string webHandoff(const std::string& target, const std::string& bearer) const;

  // API server.
  CreateResult createRecording(std::int64_t size, const std::string& idempotencyKey,
                               const std::string& title, const std::string& bearer,
                               const std::optional<RecordingFacts>& meta) const;
  struct ChoicesReply {
    std::vector<ChoiceWire> choices;
    std::optional<WallTime> serverDate;  // the reply's "Date"
  };
  ChoicesReply syncCaptureChoices(const std::vector<ChoiceWire>& choices,
                                  const std::string& bearer) const;
  MeetingMatch meetingMatch(WallTime startedAt, const std::string& kind, const std::string& app,
                            const std::string& bearer) const;
  // One part of a direct upload, PUT to its granted address through the
  // ingest client: the HTTP status, or 0 when nothing was sent or no reply
  // came (a part file whose size is not `size` is not sent). Never throws.
  std::int64_t putPart(const std::string& url, const std::filesystem::path& bodyFile,
                       std::int64_t size) const;
  // Breadcrumb "<step> <status>" for a grant or complete reply.
  static void crumbDirect(const std::string& step, const upload::IngestResponse& response);

  // Ingest server: one whole recording as a multipart form, streamed from a
  // private temporary file that is removed whatever happens.
  void uploadFile(const std::filesystem::path& file, const std::string& uploadToken) const;

  // The multipart body of `uploadFile`, written to a new file in `folder`.
  // Throws std::system_error when the recording cannot be read or the body
  // cannot be written in full; no half-written body file is left behind.
  static std::filesystem::path multipartBodyFile(const std::filesystem::path& recording,
                                                 const std::string& boundary,
                                                 const std::filesystem::path& folder);
  // "quorbel-" and a fresh upper-case UUID.
  static std::string makeBoundary();
  // The folder the body files go to.
  const std::filesystem::path& uploadFolder() const { return uploadFolder_; }

  const ServerConfig& servers() const { return servers_; }

  // This client whose calls end early, with a TransportError (a part with
  // status 0), once `stop` is requested.
  ApiClient endingOn(std::stop_token stop) const;
  // What ends this client's calls early; never requested without one.
  const std::stop_token& ending() const { return stop_; }

 private:
  HttpResponse postJSONRaw(const std::string& url, const nlohmann::ordered_json& body,
                           const std::optional<std::string>& bearer,
                           const upload::HeaderMap& extra = {}, double timeout = 60) const;
  HttpResponse sendChecked(const HttpSession& session, const HttpRequest& request) const;

  ServerConfig servers_;
  const HttpSession* session_;
  const HttpSession* plainSession_;
  std::string clientVersion_;
  std::filesystem::path uploadFolder_;
  std::stop_token stop_;
};

}  // namespace quorbel
