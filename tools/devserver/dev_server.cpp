#include "tools/devserver/dev_server.h"

#include <sstream>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "upload_core/sha256_stream.h"

namespace quorbel::devserver {

namespace {

using test::RecordedRequest;
using test::ScriptedResponse;

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("no random bytes");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string base64url(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(table[(buffer >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(table[(buffer << (6 - bits)) & 63]);
  return out;
}

ScriptedResponse json(int status, const nlohmann::json& body) {
  ScriptedResponse response;
  response.status = status;
  response.body = body.dump();
  return response;
}

ScriptedResponse error(int status, const std::string& code) {
  return json(status, {{"error", {{"code", code}}}});
}

}  // namespace

test::FakeIngest::Options DevServer::ingestOptions() {
  test::FakeIngest::Options ingest{.partSize = options_.partSize, .expiresInSec = 0};
  // Uploads only with a recording's upload token, as the real service takes them.
  ingest.acceptToken = [this](const std::string& token) {
    std::lock_guard lock(uploadTokensMutex_);
    return uploadTokens_.count(token) > 0;
  };
  ingest.sinkLimit = 0;  // nothing here compares with a plain upload
  return ingest;
}

DevServer::DevServer(Options options)
    : options_(std::move(options)), secret_(randomHex(32)), ingest_(options_.storeDir, ingestOptions()) {
  if (options_.password.empty()) throw std::invalid_argument("the dev server needs a password");
  // Anyone on this machine may call it: no body past the bound is read, and a
  // refused one (a wrong password among them) is not kept.
  api_.limitBodies(kMaxRequestBytes);
  api_.dropRefusedContent();
  api_.on("POST", "/auth/login", [this](const RecordedRequest& r) { return login(r); });
  api_.on("POST", "/auth/refresh", [this](const RecordedRequest& r) { return refresh(r); });
  api_.on("GET", "/auth/me", [this](const RecordedRequest& r) { return me(r); });
  api_.on("POST", "/recordings", [this](const RecordedRequest& r) { return createRecording(r); });
  api_.on("PUT", "/me/capture-choices", [this](const RecordedRequest& r) { return choices(r); });
  api_.on("GET", "/calendar/match", [this](const RecordedRequest& r) {
    // No calendar here: nothing to link.
    return authorised(r) ? json(200, nlohmann::json::object()) : error(401, "unauthorized");
  });
  // What arrived names recordings, applications and telemetry: only for
  // whoever can read the secret in the 0600 info file.
  api_.on("GET", "/state.json", [this](const RecordedRequest& r) {
    return holdsSecret(r) ? json(200, state()) : error(401, "unauthorized");
  });
  api_.on("GET", "/", [this](const RecordedRequest& r) {
    if (!holdsSecret(r)) return error(401, "unauthorized");
    ScriptedResponse page;
    page.body = statePage();
    page.contentType = "text/html; charset=utf-8";
    return page;
  });
}

DevServer::~DevServer() = default;

std::string DevServer::authBase() const { return api_.baseUrl(); }
std::string DevServer::apiBase() const { return api_.baseUrl(); }
std::string DevServer::ingestBase() const { return ingest_.rootUrl(); }
std::string DevServer::trackerDSN() const { return tracker_.dsn(); }

nlohmann::json DevServer::bundleInfo() const {
  return {{"QuorbelAuthBase", authBase()},
          {"QuorbelApiBase", apiBase()},
          {"QuorbelIngestBase", ingestBase()},
          {"QuorbelWebBase", api_.baseUrl()},
          {"GlitchTipDSN", trackerDSN()},
          {"QuorbelEnvironment", "dev"}};
}

nlohmann::json DevServer::issueTokensLocked() {
  const std::string payload =
      nlohmann::json{{"sub", "dev-account"}, {"email", options_.email}, {"n", randomHex(8)}}.dump();
  const std::string access =
      base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(payload) + "." + randomHex(16);
  const std::string refreshToken = randomHex(32);
  accessTokens_.insert(access);
  refreshTokens_.insert(refreshToken);
  return {{"access_token", access},
          {"refresh_token", refreshToken},
          {"expires_in", options_.accessLifetime}};
}

bool DevServer::holdsSecret(const RecordedRequest& request) const {
  const std::string header = request.header("Authorization");
  const std::string expected = "Bearer " + secret_;
  return header.size() == expected.size() &&
         CRYPTO_memcmp(header.data(), expected.data(), expected.size()) == 0;
}

bool DevServer::authorised(const RecordedRequest& request) const {
  const std::string header = request.header("Authorization");
  const std::string prefix = "Bearer ";
  if (header.rfind(prefix, 0) != 0) return false;
  std::lock_guard lock(mutex_);
  return accessTokens_.count(header.substr(prefix.size())) > 0;
}

ScriptedResponse DevServer::login(const RecordedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || body.value("email", "") != options_.email ||
      body.value("password", "") != options_.password) {
    return error(401, "invalid_credentials");
  }
  std::lock_guard lock(mutex_);
  return json(200, issueTokensLocked());
}

ScriptedResponse DevServer::refresh(const RecordedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  const std::string token = body.is_object() ? body.value("refresh_token", "") : "";
  // One step under the lock: two copies refreshing with the same token at
  // once must find the first one's successor already on record.
  std::lock_guard lock(mutex_);
  if (refreshTokens_.erase(token) == 1) {
    // Its first use: the token it was issued for is spent for good.
    if (auto it = predecessorOf_.find(token); it != predecessorOf_.end()) {
      successorOf_.erase(it->second);
      predecessorOf_.erase(it);
    }
  } else if (auto it = successorOf_.find(token); it != successorOf_.end()) {
    // The answer to its last use never arrived: the unused successor goes.
    refreshTokens_.erase(it->second);
    predecessorOf_.erase(it->second);
    successorOf_.erase(it);
  } else {
    return error(401, "invalid_refresh_token");
  }
  nlohmann::json tokens = issueTokensLocked();
  const std::string successor = tokens["refresh_token"].get<std::string>();
  successorOf_[token] = successor;
  predecessorOf_[successor] = token;
  return json(200, tokens);
}

ScriptedResponse DevServer::me(const RecordedRequest& request) {
  if (!authorised(request)) return error(401, "unauthorized");
  return json(200, {{"email", options_.email}});
}

ScriptedResponse DevServer::createRecording(const RecordedRequest& request) {
  if (!authorised(request)) return error(401, "unauthorized");
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("size") || !body["size"].is_number_integer()) {
    return error(400, "bad_request");
  }
  const std::string key = request.header("Idempotency-Key");
  std::lock_guard lock(mutex_);
  // One recording per idempotency key: a retried create gets the first answer.
  if (auto it = recordings_.find(key); !key.empty() && it != recordings_.end()) {
    return json(200, it->second["reply"]);
  }
  nlohmann::json reply{{"recording_id", "rec-" + randomHex(6)},
                       {"upload_token", randomHex(24)},
                       {"size_limit", std::int64_t{4} << 30}};
  {
    std::lock_guard tokens(uploadTokensMutex_);
    uploadTokens_.insert(reply["upload_token"].get<std::string>());
  }
  recordings_[key.empty() ? randomHex(8) : key] = {{"request", body}, {"reply", reply}};
  return json(201, reply);
}

ScriptedResponse DevServer::choices(const RecordedRequest& request) {
  if (!authorised(request)) return error(401, "unauthorized");
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("choices") || !body["choices"].is_array()) {
    return error(400, "bad_request");
  }
  std::lock_guard lock(mutex_);
  choices_ = body["choices"];
  return json(200, {{"choices", choices_}});
}

nlohmann::json DevServer::state() const {
  nlohmann::json objects = nlohmann::json::array();
  for (const auto& key : ingest_.objectKeys()) {
    const auto file = ingest_.objectFile(key);
    if (!file) continue;
    std::error_code ec;
    const auto size = std::filesystem::file_size(*file, ec);
    std::string sha;
    try {
      sha = upload::sha256OfFile(*file);
    } catch (const std::exception&) {
    }
    objects.push_back({{"object_key", key},
                       {"size", ec ? -1 : static_cast<std::int64_t>(size)},
                       {"sha256", sha},
                       {"file", file->string()}});
  }
  nlohmann::json recordings = nlohmann::json::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : recordings_) {
      recordings.push_back({{"title", entry["request"].value("title", "")},
                            {"size", entry["request"].value("size", 0)},
                            {"source_app", entry["request"].value("source_app", "")}});
    }
  }
  nlohmann::json events = nlohmann::json::array();
  for (const auto& item : tracker_.items()) {
    nlohmann::json event{{"type", item.type}};
    const auto& payload = item.payload;
    if (payload.is_object()) {
      if (payload.contains("message")) {
        const auto& message = payload["message"];
        event["message"] = message.is_object()
                               ? nlohmann::json(message.value("formatted", message.value("message", "")))
                               : message;
      }
      if (payload.contains("transaction")) event["transaction"] = payload["transaction"];
      if (payload.contains("level")) event["level"] = payload["level"];
      if (payload.contains("tags") && payload["tags"].is_object() && payload["tags"].contains("op")) {
        event["op"] = payload["tags"]["op"];
      }
      if (payload.contains("extra")) event["extra"] = payload["extra"];
    }
    events.push_back(std::move(event));
  }
  return {{"objects", objects}, {"recordings", recordings}, {"events", events}};
}

std::string DevServer::statePage() const {
  const nlohmann::json now = state();
  auto escape = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
      }
    }
    return out;
  };
  std::ostringstream page;
  page << "<!doctype html><meta charset=utf-8><title>Quorbel dev server</title>"
       << "<h1>Objects</h1><table><tr><th>key</th><th>bytes</th><th>SHA-256</th></tr>";
  for (const auto& object : now["objects"]) {
    page << "<tr><td>" << escape(object["object_key"].get<std::string>()) << "</td><td>"
         << object["size"].get<std::int64_t>() << "</td><td><code>"
         << escape(object["sha256"].get<std::string>()) << "</code></td></tr>";
  }
  page << "</table><h1>Events</h1><ul>";
  for (const auto& event : now["events"]) {
    page << "<li>" << escape(event.value("type", "")) << " "
         << escape(event.contains("op") && event["op"].is_string() ? event["op"].get<std::string>() : "")
         << " " << escape(event.contains("message") && event["message"].is_string()
                              ? event["message"].get<std::string>()
                              : "")
         << "</li>";
  }
  page << "</ul>";
  return page.str();
}

}  // namespace quorbel::devserver
