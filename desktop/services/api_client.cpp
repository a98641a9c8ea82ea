#include "desktop/services/api_client.h"

#include "desktop/services/telemetry.h"
#include "desktop/services/url_text.h"
#include "desktop/services/utf8.h"
#include "platform/workspace/bundle_info.h"
#include "upload_core/client_version.h"

namespace quorbel {
namespace {

constexpr const char* kJson = "application/json";

}  // namespace

ApiClient::ApiClient()
    : ApiClient(ServerConfig::shared(), ServerConfig::session(), ServerConfig::plainSession(),
                clientVersion(), {}) {}

ApiClient::ApiClient(ServerConfig servers, const HttpSession& session,
                     const HttpSession& plainSession, std::string clientVersion,
                     std::filesystem::path uploadFolder)
    : servers_(std::move(servers)),
      session_(&session),
      plainSession_(&plainSession),
      clientVersion_(std::move(clientVersion)),
      uploadFolder_(std::move(uploadFolder)) {}

std::string ApiClient::clientVersionFrom(const ServerConfig::InfoLookup& info) {
  const auto read = [&](const char* key) {
    return info ? info(key).value_or("0") : std::string("0");
  };
  return upload::ClientVersion::tag("mac", read("CFBundleShortVersionString"),
                                    read("CFBundleVersion"));
}

const std::string& ApiClient::clientVersion() {
  static const std::string tag = clientVersionFrom(
      [](const std::string& key) { return platform::BundleInfo::main().string(key); });
  return tag;
}

void ApiClient::ensureOK(const HttpResponse& response) {
  if (!response.isHttp) {
    Telemetry::crumb("ответ без HTTP-статуса", "http", Telemetry::Level::error);
    throw ApiError(0, ApiError::noHttpBody);
  }
  const auto parts = parseUrl(response.url);
  const std::string path = parts ? parts->path : "";
  const bool ok = response.status >= 200 && response.status <= 299;
  Telemetry::crumb(std::to_string(response.status) + " " + path, "http",
                   ok ? Telemetry::Level::info : Telemetry::Level::error,
                   {{"код", response.status}, {"путь", path}, {"байт_ответа", response.body.size()}});
  if (!ok) {
    throw ApiError(response.status, isValidUtf8(response.body) ? response.body : std::string());
  }
}

ApiClient ApiClient::endingOn(std::stop_token stop) const {
  ApiClient client = *this;
  client.stop_ = std::move(stop);
  return client;
}

HttpResponse ApiClient::sendChecked(const HttpSession& session, const HttpRequest& request) const {
  HttpResponse response;
  if (stop_.stop_possible() && !request.stop.stop_possible()) {
    HttpRequest stoppable = request;
    stoppable.stop = stop_;
    response = session.send(stoppable);
  } else {
    response = session.send(request);
  }
  ensureOK(response);
  return response;
}

HttpResponse ApiClient::postJSONRaw(const std::string& url, const nlohmann::ordered_json& body,
                                    const std::optional<std::string>& bearer,
                                    const upload::HeaderMap& extra, double timeout) const {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout = timeout;
  request.headers = upload::RequestHeaders::build(clientVersion_, bearer, kJson, extra);
  request.body = body.dump();
  return sendChecked(*session_, request);
}

TokenPair ApiClient::login(const std::string& email, const std::string& password) const {
  nlohmann::ordered_json body = {
      {"email", email}, {"password", password}, {"client_type", "desktop"}};
  return TokenPair::decode(
      postJSONRaw(appendPath(servers_.auth, "auth/login"), body, std::nullopt).body);
}

TokenPair ApiClient::refresh(const std::string& refreshToken) const {
  nlohmann::ordered_json body = {{"refresh_token", refreshToken}, {"client_type", "desktop"}};
  return TokenPair::decode(
      postJSONRaw(appendPath(servers_.auth, "auth/refresh"), body, std::nullopt).body);
}

TokenPair ApiClient::exchangeHandoff(const std::string& code, const std::string& verifier) const {
  nlohmann::ordered_json body = {{"code", code}, {"code_verifier", verifier}};
  return TokenPair::decode(
      postJSONRaw(appendPath(servers_.auth, "auth/oauth/exchange"), body, std::nullopt).body);
}

namespace {

// The "email" of a reply, or absent when the reply does not decode.
std::optional<std::string> emailOf(const std::string& body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto it = json.find("email");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::ordered_json pendingBody(const std::string& pending, const std::string& verifier) {
  return {{"pending", pending}, {"code_verifier", verifier}};
}

}  // namespace

std::optional<std::string> ApiClient::me(const std::string& bearer) const {
  HttpRequest request;
  request.url = appendPath(servers_.auth, "auth/me");
  request.headers = upload::RequestHeaders::build(clientVersion_, bearer, std::nullopt);
  return emailOf(sendChecked(*session_, request).body);
}

std::optional<std::string> ApiClient::applePendingInfo(const std::string& pending,
                                                       const std::string& verifier) const {
  return emailOf(postJSONRaw(appendPath(servers_.auth, "auth/oauth/apple/pending/info"),
                             pendingBody(pending, verifier), std::nullopt)
                     .body);
}

TokenPair ApiClient::applePendingCreate(const std::string& pending,
                                        const std::string& verifier) const {
  return TokenPair::decode(postJSONRaw(appendPath(servers_.auth, "auth/oauth/apple/pending/create"),
                                       pendingBody(pending, verifier), std::nullopt)
                               .body);
}

void ApiClient::applePendingCancel(const std::string& pending, const std::string& verifier) const {
  postJSONRaw(appendPath(servers_.auth, "auth/oauth/apple/pending/cancel"),
              pendingBody(pending, verifier), std::nullopt);
}

std::string ApiClient::webHandoff(const std::string& target, const std::string& bearer) const {
  return postJSONRaw(appendPath(servers_.auth, "auth/web-handoff"), {{"target", target}}, bearer,
                     {}, 10)
      .body;
}

}  // namespace quorbel
