#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "upload_core/http_session.h"
#include "upload_core/request_headers.h"

namespace quorbel {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  upload::HeaderMap headers;
  // The body, either in memory or streamed from a file; neither for none.
  std::optional<std::string> body;
  std::optional<std::filesystem::path> bodyFile;
  // The longest wait for more data (and for the connection), in seconds.
  double timeout = 60;
  // Once requested, the transfer ends early with a TransportError.
  std::stop_token stop;
};

struct HttpResponse {
  // False when the transfer ended without an HTTP status line.
  bool isHttp = false;
  int status = 0;
  std::string url;  // the address that answered
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(const std::string& name) const;
};

// No answer at all: the connection failed, timed out or was cut, or the body
// file could not be read. The message is libcurl's, never a request's content.
class TransportError : public std::runtime_error {
 public:
  TransportError(int code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// An HTTP client session on libcurl. Stateless between calls and safe to use
// from several threads at once; every call blocks until the whole reply is in.
// Its handles come from a pool shared with the upload library's calls made
// through `pool()`, which carry the same settings.
// Redirects are not followed: our servers do not redirect, and a bearer token
// must never follow one to another host.
class HttpSession {
 public:
  struct Settings {
    std::optional<std::string> userAgent;  // absent: no User-Agent header
    double resourceTimeout = 7 * 24 * 3600.0;  // the longest a whole transfer may take
  };

  explicit HttpSession(Settings settings);
  virtual ~HttpSession() = default;

  // Throws TransportError when no reply came.
  virtual HttpResponse send(const HttpRequest& request) const;

  const Settings& settings() const { return settings_; }
  // The handle pool, for the upload library's clients of this session.
  const std::shared_ptr<upload::HttpSession>& pool() const { return pool_; }

 private:
  Settings settings_;
  std::shared_ptr<upload::HttpSession> pool_;
};

}  // namespace quorbel
