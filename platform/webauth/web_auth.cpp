#include "platform/webauth/web_auth.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace quorbel::platform {
namespace {

bool hasScheme(const std::string& address, const std::string& scheme) {
  if (address.size() <= scheme.size() || address[scheme.size()] != ':') return false;
  return std::equal(scheme.begin(), scheme.end(), address.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

struct WebAuthService::Attempt {
  std::string startAddress;
  std::string callbackScheme;
  WebAuthCompletion completion;
  bool finished = false;  // under the service's mutex
};

class WebAuthService::Session final : public WebAuthSession {
 public:
  Session(WebAuthService& service, std::shared_ptr<Attempt> attempt)
      : service_(service), attempt_(std::move(attempt)) {}
  ~Session() override { cancel(); }

  bool start() override { return service_.begin(attempt_); }
  void cancel() override {
    service_.finish(attempt_, std::nullopt,
                    WebAuthError{WebAuthError::cancelledByUser, "sign-in cancelled"});
  }

 private:
  WebAuthService& service_;
  std::shared_ptr<Attempt> attempt_;
};

WebAuthService::WebAuthService(Scheduler& completions) : completions_(completions) {}
WebAuthService::~WebAuthService() = default;

std::unique_ptr<WebAuthSession> WebAuthService::makeSession(const std::string& startAddress,
                                                            const std::string& callbackScheme,
                                                            WebAuthCompletion completion) {
  auto attempt = std::make_shared<Attempt>();
  attempt->startAddress = startAddress;
  attempt->callbackScheme = callbackScheme;
  attempt->completion = std::move(completion);
  return std::make_unique<Session>(*this, std::move(attempt));
}

bool WebAuthService::begin(const std::shared_ptr<Attempt>& attempt) {
  std::shared_ptr<Attempt> previous;
  {
    std::lock_guard lock(mutex_);
    if (attempt->finished || pending_ == attempt) return false;
    previous = std::exchange(pending_, attempt);
    if (previous) previous->finished = true;
  }
  if (previous) {
    complete(previous, std::nullopt,
             WebAuthError{WebAuthError::cancelledByUser, "replaced by a new sign-in"});
  }
  if (open(attempt->startAddress)) return true;
  // Refused to start: the attempt ends here, silently.
  std::lock_guard lock(mutex_);
  attempt->finished = true;
  if (pending_ == attempt) pending_.reset();
  return false;
}

bool WebAuthService::finish(const std::shared_ptr<Attempt>& attempt,
                            std::optional<std::string> callback,
                            std::optional<WebAuthError> error) {
  {
    std::lock_guard lock(mutex_);
    // Only a started, unfinished attempt completes, and only once.
    if (attempt->finished || pending_ != attempt) return false;
    attempt->finished = true;
    pending_.reset();
  }
  complete(attempt, std::move(callback), std::move(error));
  return true;
}

void WebAuthService::complete(const std::shared_ptr<Attempt>& attempt,
                              std::optional<std::string> callback,
                              std::optional<WebAuthError> error) {
  completions_.post([completion = std::move(attempt->completion), callback = std::move(callback),
                     error = std::move(error)]() mutable {
    completion(std::move(callback), std::move(error));
  });
}

bool WebAuthService::deliverCallback(const std::string& address) {
  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lock(mutex_);
    if (!pending_ || !hasScheme(address, pending_->callbackScheme)) return false;
    attempt = pending_;
  }
  return finish(attempt, address, std::nullopt);
}

void WebAuthService::openFailed(const std::string& address) {
  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lock(mutex_);
    if (!pending_ || pending_->startAddress != address) return;
    attempt = pending_;
  }
  finish(attempt, std::nullopt, WebAuthError{WebAuthError::couldNotOpen, "no browser opened the sign-in page"});
}

bool WebAuthService::hasPending() const {
  std::lock_guard lock(mutex_);
  return pending_ != nullptr;
}

}  // namespace quorbel::platform
