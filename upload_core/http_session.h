#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef void CURL;

namespace quorbel::upload {

// The HTTP session that upload requests go through: a pool of libcurl easy
// handles, so that consecutive requests on a thread reuse their connections.
// A handle is used by one request at a time; the pool itself is thread-safe.
// The application's own calls may draw from the same pool.
class HttpSession {
 public:
  // What every request of the session carries, whoever makes it.
  struct Settings {
    std::optional<std::string> userAgent;  // absent: no User-Agent header
    double resourceTimeoutSec = 0;         // the longest a whole transfer may take; 0: no limit
  };

  HttpSession();
  explicit HttpSession(Settings settings);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // A handle reset to libcurl's defaults plus the session's settings, back
  // in the pool when released.
  class Lease {
   public:
    Lease(HttpSession& session, CURL* handle) : session_(&session), handle_(handle) {}
    ~Lease();
    Lease(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    CURL* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

   private:
    HttpSession* session_;
    CURL* handle_;
  };

  Lease acquire();

  static std::shared_ptr<HttpSession> shared();

  const Settings& settings() const { return settings_; }

 private:
  void release(CURL* handle);
  void apply(CURL* handle) const;

  const Settings settings_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

}  // namespace quorbel::upload
