#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/services/http_session.h"

namespace quorbel {

// Where the application's servers are. The defaults come from the product's
// web host, fixed at build time; the running copy's info file may name other
// bases ("QuorbelAuthBase", "QuorbelApiBase", "QuorbelIngestBase",
// "QuorbelWebBase"), which is how a local server or a test takes their place.
struct ServerConfig {
  using InfoLookup = std::function<std::optional<std::string>(const std::string& key)>;

  std::string auth;    // sign-in, tokens, provider start page, web hand-off
  std::string bff;     // recordings, capture choices, calendar match
  std::string ingest;  // single-file upload, parts
  std::string web;     // account pages, register page

  // The web site's register page: web + "/login?mode=register".
  std::string registerURL() const;

  // https://auth.<host>, https://api.<host>, https://ingest.<host>, https://<host>.
  static ServerConfig defaults(const std::string& webHost);
  // The defaults with every acceptable override of `info` applied.
  static ServerConfig fromInfo(const std::string& webHost, const InfoLookup& info);
  // An override is used only when it is a bare base address (scheme, host and
  // port, no path, query or credentials) over HTTPS, or over plain HTTP to
  // this machine's loopback: tokens never travel in clear to another host.
  static std::optional<std::string> acceptBase(const std::string& text);

  // The process's servers, read once.
  static const ServerConfig& shared();
  // The shared session of every call: the fixed user agent, 60 s without
  // data per request (set on each request), 600 s for a whole transfer.
  static const HttpSession& session();
  // A session with the HTTP library's own defaults: no user agent of ours,
  // no overall limit beyond a week.
  static const HttpSession& plainSession();

  static constexpr const char* userAgent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Version/17.4 Safari/605.1.15";
};

}  // namespace quorbel
