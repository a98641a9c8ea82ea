#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/services/account_error.h"
#include "desktop/services/api_client.h"
#include "desktop/services/apple_pending.h"
#include "desktop/services/keychain.h"
#include "desktop/services/outcome.h"
#include "desktop/services/pkce.h"
#include "desktop/services/published.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/scheduler.h"
#include "platform/webauth/web_auth.h"

namespace quorbel {

// Whether the user is signed in, and the tokens that say so. The refresh
// token and the e-mail live in the keychain ("refresh", "email"); the access
// token lives in memory only, until 30 s before it expires.
//
// Every member is called on the main loop, and every result comes back on it.
// Keychain reads and server calls run on the worker queue, so the main loop
// never waits for them.
class Account {
 public:
  template <class T>
  using Done = std::function<void(Outcome<T>)>;

  struct Services {
    platform::MainLoop& main;
    platform::Scheduler& worker;  // where blocking calls run
    const platform::Clock& clock;
    Keychain& keychain;
    ApiClient api;
    platform::WebAuthService& web;
    // The signed-out refusal notice of the upload status, after a forced
    // sign-out the server caused.
    std::function<void()> signedOutNotice;
    Pkce::RandomSource random = Pkce::systemRandom();
    // A file in the data folder every copy of the application shares: its
    // lock is held from reading the refresh token until the rotated one is
    // stored. Without it copies refresh unaware of each other.
    std::filesystem::path refreshLock;
  };

  explicit Account(Services services);
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Published state.
  Published<bool> isLoggedIn{false};
  Published<std::string> email;
  Published<std::optional<ApplePending>> applePending;
  Published<std::string> applePendingEmail;

  const std::optional<std::string>& accountID() const { return accountID_; }
  bool sessionRejected() const { return sessionRejected_; }
  bool ready() const { return ready_; }

  // Reads the stored e-mail and whether a refresh token exists; no network.
  void loadStored(std::function<void()> done = {});
  // A valid access token: the cached one, or one refresh shared by every
  // caller that asks while it runs.
  void accessToken(Done<std::string> done);
  void login(const std::string& email, const std::string& password, Done<void> done);
  void logout(bool forced);

  // Provider sign-in in the browser; ends signed in, or with `applePending`.
  void loginWithProvider(const std::string& provider, Done<void> done);
  // The user gave up waiting for the browser: the attempt ends cancelled.
  void cancelProviderSignIn();

  // The pending Apple sign-up.
  void loadApplePendingEmail(Done<void> done);
  void createFromApplePending(Done<void> done);
  void declineApplePending(Done<void> done);
  void abandonApplePending();

  // The "sub" claim of a token's payload, unverified; absent when unreadable.
  static std::optional<std::string> accountIDFromToken(const std::string& token);

 private:
  template <class T, class Work>
  void background(Work work, Done<T> done);

  void refreshOnce(Done<std::string> done);
  void finishRefresh(Outcome<std::string> outcome);
  void setAccess(const std::string& token, std::optional<std::int64_t> expiresIn,
                 bool newSession);
  void clearSession();
  // Stores a new sign-in's refresh token; on failure the user stays signed
  // out and `done` has been told.
  bool keepRefreshToken(const std::string& token, const Done<void>& done);
  void finishSocial(const TokenPair& pair, Done<void> done);
  void webAuthReturned(const std::string& provider, const std::string& verifier,
                       std::optional<std::string> callback,
                       std::optional<platform::WebAuthError> error, Done<void> done);
  template <class T, class Call>
  void pendingCall(Call call, Done<T> done);
  void dropPending();

  Services services_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::optional<std::string> accountID_;
  std::optional<std::string> access_;
  double accessExpiry_ = -std::numeric_limits<double>::infinity();  // uptime seconds
  bool refreshing_ = false;
  std::vector<Done<std::string>> refreshWaiters_;
  // Changes at every sign-in and sign-out: a refresh or a sign-in step that
  // started under another session discards its result.
  std::uint64_t session_ = 0;
  bool sessionRejected_ = false;
  bool ready_ = false;
  std::unique_ptr<platform::WebAuthSession> webSession_;
};

}  // namespace quorbel
