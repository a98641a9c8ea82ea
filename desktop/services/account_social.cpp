#include <algorithm>
#include <stdexcept>

#include "desktop/services/account.h"
#include "desktop/services/account_tasks.h"
#include "desktop/services/loc_text.h"
#include "desktop/services/oauth_return.h"
#include "desktop/services/telemetry.h"
#include "desktop/services/url_text.h"

namespace quorbel {
namespace {

constexpr const char* kCallbackScheme = "quorbel";

// The identifiers the login view passes are plain lower-case words; anything
// else would change the start address's path.
bool plainProviderWord(const std::string& provider) {
  return !provider.empty() && std::all_of(provider.begin(), provider.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The web session's own failure, passed on to the login view.
class WebAuthFailure : public std::runtime_error {
 public:
  WebAuthFailure(int code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace

void Account::loginWithProvider(const std::string& provider, Done<void> done) {
  Telemetry::crumb("соц-вход", "auth", Telemetry::Level::info, {{"провайдер", provider}});
  const auto verifier = Pkce::randomVerifier(services_.random);
  if (!verifier) {
    // Without secure random bytes there is no proof key worth the name.
    Telemetry::warn("нет случайных байтов для ключа входа", "auth.oauth_random");
    done(Outcome<void>::failure(AccountError::badResponse()));
    return;
  }
  if (!plainProviderWord(provider)) {
    done(Outcome<void>::failure(AccountError::badResponse()));
    return;
  }
  const std::string start =
      appendPath(services_.api.servers().auth, "auth/oauth/" + provider + "/start") + "?" +
      encodeQuery({{"client_type", "desktop"},
                   {"code_challenge", Pkce::challenge(*verifier)},
                   {"lang", locLanguage()}});

  auto finished = std::make_shared<Done<void>>(std::move(done));
  auto session = services_.web.makeSession(
      start, kCallbackScheme,
      [this, alive = std::weak_ptr<bool>(alive_), provider, verifier = *verifier, finished](
          std::optional<std::string> callback, std::optional<platform::WebAuthError> error) {
        if (alive.expired()) return;
        webAuthReturned(provider, verifier, std::move(callback), std::move(error),
                        std::move(*finished));
      });
  // A newer attempt replaces this one's session; the old one ends cancelled.
  if (!session->start()) {
    Telemetry::warn("страницу входа нечем открыть", "auth.oauth_no_browser", std::nullopt,
                    {{"провайдер", provider}});
    (*finished)(Outcome<void>::failure(AccountError::noBrowser()));
    return;
  }
  webSession_ = std::move(session);
}

void Account::cancelProviderSignIn() {
  if (webSession_) webSession_->cancel();
}

void Account::webAuthReturned(const std::string& provider, const std::string& verifier,
                              std::optional<std::string> callback,
                              std::optional<platform::WebAuthError> error, Done<void> done) {
  if (error) {
    if (error->code == platform::WebAuthError::cancelledByUser) {
      Telemetry::crumb("закрыл окно соц-входа", "auth");
      done(Outcome<void>::failure(AccountError::cancelled()));
    } else if (error->code == platform::WebAuthError::couldNotOpen) {
      Telemetry::warn("ни один браузер не открыл страницу входа", "auth.oauth_no_browser", std::nullopt,
                      {{"провайдер", provider}});
      done(Outcome<void>::failure(AccountError::noBrowser()));
    } else {
      const WebAuthFailure failure(error->code, error->message);
      Telemetry::error(failure, "auth.oauth_session", {{"провайдер", provider}});
      done(Outcome<void>::failure(failure));
    }
    return;
  }
  const OAuthReturn result = OAuthReturn::parse(callback);
  switch (result.kind) {
    case OAuthReturn::Kind::code:
      background<TokenPair>(
          [api = services_.api, code = result.code, verifier] {
            return api.exchangeHandoff(code, verifier);
          },
          [this, done = std::move(done)](Outcome<TokenPair> reply) mutable {
            if (!reply.ok()) {
              done(Outcome<void>::failure(reply.error()));
              return;
            }
            finishSocial(reply.get(), std::move(done));
          });
      return;
    case OAuthReturn::Kind::applePending:
      Telemetry::crumb("новый человек через Apple, показываем выбор", "auth");
      applePendingEmail.set("");
      applePending.set(ApplePending{result.code, result.privateEmail, verifier});
      done(Outcome<void>::success());
      return;
    case OAuthReturn::Kind::failed:
      Telemetry::warn("провайдер отказал во входе", "auth.oauth_error", std::nullopt,
                      {{"провайдер", provider}, {"причина", result.failure.description()}});
      done(Outcome<void>::failure(AccountError::oauth(result.failure.message(provider))));
      return;
    case OAuthReturn::Kind::cancelled:
      Telemetry::crumb("отменил вход у провайдера", "auth", Telemetry::Level::info,
                       {{"провайдер", provider}});
      done(Outcome<void>::failure(AccountError::cancelled()));
      return;
    case OAuthReturn::Kind::malformed:
      Telemetry::warn("возврат соц-входа без кода", "auth.oauth_malformed", std::nullopt,
                      {{"провайдер", provider}});
      done(Outcome<void>::failure(AccountError::badResponse()));
      return;
  }
}

void Account::finishSocial(const TokenPair& pair, Done<void> done) {
  if (pair.mfaRequired == true) {
    Telemetry::warn("соц-вход отклонён: у аккаунта включена 2FA", "auth.mfa_unsupported");
    done(Outcome<void>::failure(AccountError::mfaNotSupported()));
    return;
  }
  if (!pair.refreshToken || !pair.accessToken || pair.refreshToken->empty()) {
    done(Outcome<void>::failure(AccountError::badResponse()));
    return;
  }
  if (!keepRefreshToken(*pair.refreshToken, done)) return;
  ++session_;
  setAccess(*pair.accessToken, pair.expiresIn, true);
  const auto session = session_;
  background<std::optional<std::string>>(
      [api = services_.api, token = *pair.accessToken] { return api.me(token); },
      [this, session, done = std::move(done)](Outcome<std::optional<std::string>> me) {
        if (session != session_) {
          // Signed out (or in again) while the e-mail was asked for.
          done(Outcome<void>::failure(AccountError::notLoggedIn()));
          return;
        }
        if (me.ok() && me.get() && !me.get()->empty()) {
          services_.keychain.set(*me.get(), "email");
          email.set(*me.get());
        }
        isLoggedIn.set(true);
        done(Outcome<void>::success());
      });
}

}  // namespace quorbel
