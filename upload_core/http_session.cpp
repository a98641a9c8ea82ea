#include "upload_core/http_session.h"

#include <curl/curl.h>

#include <cmath>
#include <utility>

namespace quorbel::upload {

namespace {

constexpr std::size_t kMaxIdleHandles = 8;

void initCurlOnce() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

HttpSession::HttpSession() : HttpSession(Settings{}) {}

HttpSession::HttpSession(Settings settings) : settings_(std::move(settings)) { initCurlOnce(); }

void HttpSession::apply(CURL* handle) const {
  if (handle == nullptr) return;
  if (settings_.userAgent) curl_easy_setopt(handle, CURLOPT_USERAGENT, settings_.userAgent->c_str());
  if (settings_.resourceTimeoutSec > 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::ceil(settings_.resourceTimeoutSec * 1000)));
  }
}

HttpSession::~HttpSession() {
  for (CURL* handle : idle_) curl_easy_cleanup(handle);
}

HttpSession::Lease::~Lease() {
  if (handle_ != nullptr) session_->release(handle_);
}

HttpSession::Lease::Lease(Lease&& other) noexcept
    : session_(other.session_), handle_(other.handle_) {
  other.handle_ = nullptr;
}

HttpSession::Lease HttpSession::acquire() {
  CURL* handle = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      handle = idle_.back();
      idle_.pop_back();
    }
  }
  if (handle != nullptr) {
    // Keeps the handle's connections, drops every option of the last request.
    curl_easy_reset(handle);
  } else {
    handle = curl_easy_init();
  }
  apply(handle);
  return Lease(*this, handle);
}

void HttpSession::release(CURL* handle) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

std::shared_ptr<HttpSession> HttpSession::shared() {
  static const auto session = std::make_shared<HttpSession>();
  return session;
}

}  // namespace quorbel::upload
