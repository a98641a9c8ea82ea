#include "desktop/services/server_config.h"

#include <curl/curl.h>

#include <memory>

#include "desktop/services/url_text.h"
#include "platform/workspace/bundle_info.h"
#include "upload_core/loopback_host.h"

#ifndef QUORBEL_WEB_HOST
#define QUORBEL_WEB_HOST "quorbel.example"
#endif

namespace quorbel {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

bool hasPart(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  const bool present = curl_url_get(url, which, &text, 0) == CURLUE_OK && text != nullptr;
  if (text != nullptr) curl_free(text);
  return present;
}

}  // namespace

std::string ServerConfig::registerURL() const {
  return appendPath(web, "login") + "?" + encodeQuery({{"mode", "register"}});
}

ServerConfig ServerConfig::defaults(const std::string& webHost) {
  return {"https://auth." + webHost, "https://api." + webHost, "https://ingest." + webHost,
          "https://" + webHost};
}

std::optional<std::string> ServerConfig::acceptBase(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto parts = parseUrl(trimmed);
  if (!parts || parts->host.empty()) return std::nullopt;
  if (hasPart(url.get(), CURLUPART_USER) || hasPart(url.get(), CURLUPART_QUERY) ||
      hasPart(url.get(), CURLUPART_FRAGMENT) || (parts->path != "/" && !parts->path.empty())) {
    return std::nullopt;
  }
  if (parts->scheme == "https") return trimmed;
  if (parts->scheme == "http" && upload::isLoopbackHost(parts->host)) return trimmed;
  return std::nullopt;
}

ServerConfig ServerConfig::fromInfo(const std::string& webHost, const InfoLookup& info) {
  ServerConfig config = defaults(webHost);
  if (!info) return config;
  const auto apply = [&](const char* key, std::string& base) {
    if (auto value = info(key)) {
      if (auto accepted = acceptBase(*value)) base = *accepted;
    }
  };
  apply("QuorbelAuthBase", config.auth);
  apply("QuorbelApiBase", config.bff);
  apply("QuorbelIngestBase", config.ingest);
  apply("QuorbelWebBase", config.web);
  return config;
}

const ServerConfig& ServerConfig::shared() {
  static const ServerConfig config =
      fromInfo(QUORBEL_WEB_HOST, [](const std::string& key) {
        return platform::BundleInfo::main().string(key);
      });
  return config;
}

const HttpSession& ServerConfig::session() {
  static const HttpSession shared(HttpSession::Settings{userAgent, 600});
  return shared;
}

const HttpSession& ServerConfig::plainSession() {
  static const HttpSession plain(HttpSession::Settings{});
  return plain;
}

}  // namespace quorbel
