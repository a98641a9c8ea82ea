#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runloop/scheduler.h"

namespace quorbel::platform {

// How a web sign-in session ended without a callback address.
struct WebAuthError {
  // The user gave up the sign-in (closed it, or started another one).
  static constexpr int cancelledByUser = 1;
  // The start page was handed to the desktop, and no browser took it.
  static constexpr int couldNotOpen = 2;

  int code = 0;
  std::string message;
};

// Called once per session, on the scheduler the service was made with: with
// the callback address, or with an error.
using WebAuthCompletion =
    std::function<void(std::optional<std::string> callback, std::optional<WebAuthError> error)>;

// One sign-in attempt in the user's browser: the start page opens, and the
// attempt ends when the custom-scheme callback comes back or it is cancelled.
class WebAuthSession {
 public:
  virtual ~WebAuthSession() = default;
  // False when the page could not be opened; the completion is then never
  // called.
  virtual bool start() = 0;
  // Ends a pending attempt as cancelled by the user. Idempotent.
  virtual void cancel() = 0;
};

// Makes sign-in sessions and routes callback addresses to them. At most one
// attempt is pending at a time: starting another cancels the earlier one. A
// callback reaches only the attempt pending when it arrives, and only once;
// any other callback is refused. The service outlives its sessions.
class WebAuthService {
 public:
  explicit WebAuthService(Scheduler& completions);
  virtual ~WebAuthService();
  WebAuthService(const WebAuthService&) = delete;
  WebAuthService& operator=(const WebAuthService&) = delete;

  std::unique_ptr<WebAuthSession> makeSession(const std::string& startAddress,
                                              const std::string& callbackScheme,
                                              WebAuthCompletion completion);

  // The entry point for a callback address handed over by a second copy of
  // the application (the scheme handler). True when a pending attempt took it.
  bool deliverCallback(const std::string& address);
  bool hasPending() const;

 protected:
  // Shows the start page; false when it could not be shown.
  virtual bool open(const std::string& address) = 0;
  // The desktop reported later that the start page `address` could not be
  // shown: the attempt that opened it ends with `couldNotOpen`, if it is
  // still pending. Any thread.
  void openFailed(const std::string& address);

 private:
  struct Attempt;
  class Session;

  bool begin(const std::shared_ptr<Attempt>& attempt);
  bool finish(const std::shared_ptr<Attempt>& attempt, std::optional<std::string> callback,
              std::optional<WebAuthError> error);
  void complete(const std::shared_ptr<Attempt>& attempt, std::optional<std::string> callback,
                std::optional<WebAuthError> error);

  Scheduler& completions_;
  mutable std::mutex mutex_;
  std::shared_ptr<Attempt> pending_;
};

}  // namespace quorbel::platform
