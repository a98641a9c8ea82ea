#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "desktop/detection/choice_sync.h"
#include "platform/runloop/scheduler.h"

namespace quorbel::test {

// The account as a sync run sees it: a sign-in state, a token whose payload
// names the account, and a session id that a test can switch under a run.
class SyncAccount final : public ChoiceSync::AccountPort {
 public:
  explicit SyncAccount(platform::MainLoop& main) : main_(main) {}

  Published<bool> loggedIn{false};
  std::optional<std::string> id;
  std::string token;
  bool holdTokens = false;
  bool failTokens = false;  // the token refresh fails

  static std::string tokenFor(const std::string& account) {
    const std::string payload = "{\"sub\":\"" + account + "\"}";
    std::string encoded(4 * ((payload.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(payload.data()),
                                  static_cast<int>(payload.size()));
    encoded.resize(static_cast<std::size_t>(n));
    for (char& c : encoded) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return "eyJhbGciOiJub25lIn0." + encoded + ".sig";
  }
  void signIn(const std::string& account) {
    id = account;
    token = tokenFor(account);
    loggedIn.set(true);
  }
  void signOut() {
    id.reset();
    loggedIn.set(false);
  }
  // Hands every held token request `value`.
  void releaseTokens(const std::string& value) {
    holdTokens = false;
    auto held = std::exchange(held_, {});
    for (auto& done : held) done(Outcome<std::string>::success(value));
  }

  Published<bool>& isLoggedIn() override { return loggedIn; }
  void accessToken(std::function<void(Outcome<std::string>)> done) override {
    if (holdTokens) {
      held_.push_back(std::move(done));
      return;
    }
    if (failTokens) {
      main_.post([done = std::move(done)] {
        done(Outcome<std::string>::failure(std::runtime_error("refresh failed: network down")));
      });
      return;
    }
    main_.post([done = std::move(done), value = token] { done(Outcome<std::string>::success(value)); });
  }
  std::optional<std::string> accountID() const override { return id; }

 private:
  platform::MainLoop& main_;
  std::vector<std::function<void(Outcome<std::string>)>> held_;
};

}  // namespace quorbel::test
