#include "desktop/services/account.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/services/account_tasks.h"
#include "desktop/services/telemetry.h"

namespace quorbel {
namespace {

constexpr const char* kRefresh = "refresh";
constexpr const char* kEmail = "email";

}  // namespace

Account::Account(Services services) : services_(std::move(services)) {}

Account::~Account() = default;

std::optional<std::string> Account::accountIDFromToken(const std::string& token) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : token + ".") {
    if (c != '.') {
      piece.push_back(c);
    } else if (!piece.empty()) {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (pieces.size() < 2) return std::nullopt;
  std::string payload = pieces[1];
  for (char& c : payload) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (payload.size() % 4 != 0) payload.push_back('=');

  std::string bytes(payload.size() / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(payload.data()),
                                      static_cast<int>(payload.size()));
  if (decoded < 0) return std::nullopt;
  // The decoder counts the padding as zero bytes.
  std::size_t padding = 0;
  for (auto it = payload.rbegin(); it != payload.rend() && *it == '='; ++it) ++padding;
  bytes.resize(static_cast<std::size_t>(decoded) - std::min<std::size_t>(padding, 2));

  const auto json = nlohmann::json::parse(bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto sub = json.find("sub");
  if (sub == json.end() || !sub->is_string()) return std::nullopt;
  return sub->get<std::string>();
}

void Account::loadStored(std::function<void()> done) {
  struct Stored {
    std::string email;
    bool hasRefresh = false;
  };
  background<Stored>(
      [&keychain = services_.keychain] {
        return Stored{keychain.get(kEmail).value_or(""), keychain.get(kRefresh).has_value()};
      },
      [this, done = std::move(done)](Outcome<Stored> stored) {
        const Stored value = stored.ok() ? stored.get() : Stored{};
        email.set(value.email);
        isLoggedIn.set(value.hasRefresh);
        ready_ = true;
        if (done) done();
      });
}

void Account::accessToken(Done<std::string> done) {
  if (access_ && services_.clock.uptime() < accessExpiry_) {
    services_.main.post([done = std::move(done), token = *access_] {
      done(Outcome<std::string>::success(token));
    });
    return;
  }
  refreshWaiters_.push_back(std::move(done));
  if (refreshing_) return;
  refreshing_ = true;
  refreshOnce([this](Outcome<std::string> outcome) { finishRefresh(std::move(outcome)); });
}

void Account::finishRefresh(Outcome<std::string> outcome) {
  refreshing_ = false;
  auto waiters = std::move(refreshWaiters_);
  refreshWaiters_.clear();
  for (auto& waiter : waiters) waiter(outcome);
}

namespace {

// How long a refresh waits for another copy's refresh to end: longer than
// any server call of one.
constexpr auto kRefreshLockWait = std::chrono::seconds(90);

// The lock of `path`, held until the returned handle goes; nothing where the
// file cannot be opened or its file system takes no locks (the copies then
// refresh unaware of each other, as they would without the file). Throws
// when another copy holds it too long or `ending` is requested: the refresh
// fails as a network failure does, and the user stays signed in.
std::shared_ptr<void> holdAcrossCopies(const std::filesystem::path& path, const std::stop_token& ending) {
  if (path.empty()) return nullptr;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + kRefreshLockWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd);
      return nullptr;
    }
    if (ending.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      throw std::runtime_error("вход обновляет другая копия программы, не дождались");
    }
    // Another copy's refresh is one server call: it is looked at often and
    // cheaply, and the wait ends with the quit.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void Account::refreshOnce(Done<std::string> done) {
  const auto session = session_;
  // Read, refresh and store are one step across every copy on this data
  // folder: two copies refreshing with one token would rotate it twice, and
  // the keyring could keep the successor the server revoked.
  struct Step {
    mutable std::shared_ptr<void> held;  // until the rotated token is stored
    std::optional<std::string> stored;
    std::optional<Outcome<TokenPair>> reply;
  };
  background<Step>(
      [&keychain = services_.keychain, api = services_.api, lock = services_.refreshLock] {
        Step step;
        step.held = holdAcrossCopies(lock, api.ending());
        // Read under the lock: another copy may have rotated it meanwhile.
        step.stored = keychain.get(kRefresh);
        if (step.stored) step.reply = Outcome<TokenPair>::capture([&] { return api.refresh(*step.stored); });
        return step;
      },
      [this, session, done = std::move(done)](Outcome<Step> step) mutable {
        if (!step.ok()) {
          done(Outcome<std::string>::failure(step.error()));
          return;
        }
        // A sign-out (or another sign-in) while the refresh was out wins:
        // its tokens belong to a session that no longer exists.
        if (!step.get().stored || session != session_) {
          done(Outcome<std::string>::failure(AccountError::notLoggedIn()));
          return;
        }
        const Outcome<TokenPair>& reply = *step.get().reply;
        if (!reply.ok()) {
          const int status = apiStatus(reply.error());
          withException(reply.error(), [&](const std::exception& e) {
            Telemetry::error(e, "auth.refresh_failed", {{"http", status}});
          });
          if (status == 401) {
            logout(true);
            if (services_.signedOutNotice) services_.signedOutNotice();
          }
          done(Outcome<std::string>::failure(reply.error()));
          return;
        }
        const TokenPair& pair = reply.get();
        if (!pair.accessToken) {
          Telemetry::warn("обновление входа без токена, разлогиниваем", "auth.refresh_empty");
          logout(true);
          done(Outcome<std::string>::failure(AccountError::notLoggedIn()));
          return;
        }
        if (pair.refreshToken && !pair.refreshToken->empty() &&
            !services_.keychain.set(*pair.refreshToken, kRefresh)) {
          Telemetry::warn("ротированный refresh не сохранён, просим войти заново",
                          "keychain.refresh_save_failed");
          logout(true);
          if (services_.signedOutNotice) services_.signedOutNotice();
          done(Outcome<std::string>::failure(AccountError::notLoggedIn()));
          return;
        }
        const std::string access = *pair.accessToken;
        setAccess(access, pair.expiresIn, false);
        // Stored: the next copy may read it.
        step.get().held.reset();
        done(Outcome<std::string>::success(access));
      });
}

void Account::setAccess(const std::string& token, std::optional<std::int64_t> expiresIn,
                        bool newSession) {
  access_ = token;
  // The server's number is taken as it comes, so the margin saturates: a
  // lifetime of 30 s or less is already due, a huge one simply never is.
  constexpr std::int64_t kMargin = 30;
  const std::int64_t seconds =
      !expiresIn ? 600 - kMargin
      : *expiresIn < std::numeric_limits<std::int64_t>::min() + kMargin
          ? std::numeric_limits<std::int64_t>::min()
          : *expiresIn - kMargin;
  const double lifetime = static_cast<double>(seconds);
  accessExpiry_ = services_.clock.uptime() + lifetime;
  if (auto id = accountIDFromToken(token)) {
    accountID_ = std::move(id);
  } else if (newSession) {
    // Never carry one account's identifier over to another's sign-in.
    accountID_.reset();
  }
}

bool Account::keepRefreshToken(const std::string& token, const Done<void>& done) {
  if (services_.keychain.set(token, kRefresh)) return true;
  // A sign-in that would be forgotten at the next start is no sign-in: stay
  // signed out rather than look signed in for this run only.
  Telemetry::warn("refresh нового входа не сохранён, вход не состоялся",
                  "keychain.refresh_save_failed");
  if (isLoggedIn.get()) clearSession();
  done(Outcome<void>::failure(AccountError::notLoggedIn()));
  return false;
}

void Account::login(const std::string& address, const std::string& password, Done<void> done) {
  Telemetry::crumb("вход по почте и паролю", "auth");
  background<TokenPair>(
      [api = services_.api, address, password] { return api.login(address, password); },
      [this, address, done = std::move(done)](Outcome<TokenPair> reply) {
        if (!reply.ok()) {
          done(Outcome<void>::failure(reply.error()));
          return;
        }
        const TokenPair& pair = reply.get();
        if (pair.mfaRequired == true) {
          Telemetry::warn("вход отклонён: у аккаунта включена 2FA", "auth.mfa_unsupported");
          done(Outcome<void>::failure(AccountError::mfaNotSupported()));
          return;
        }
        if (!pair.refreshToken || !pair.accessToken || pair.refreshToken->empty()) {
          done(Outcome<void>::failure(AccountError::badResponse()));
          return;
        }
        if (!keepRefreshToken(*pair.refreshToken, done)) return;
        services_.keychain.set(address, kEmail);
        ++session_;
        setAccess(*pair.accessToken, pair.expiresIn, true);
        email.set(address);
        isLoggedIn.set(true);
        done(Outcome<void>::success());
      });
}

void Account::clearSession() {
  services_.keychain.remove(kRefresh);
  services_.keychain.remove(kEmail);
  access_.reset();
  accessExpiry_ = -std::numeric_limits<double>::infinity();
  accountID_.reset();
  ++session_;
  isLoggedIn.set(false);
  email.set("");
}

void Account::logout(bool forced) {
  sessionRejected_ = forced;
  clearSession();
}

}  // namespace quorbel
