#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "desktop/services/account.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/runloop/manual_loop.h"
#include "platform/runloop/thread_queue.h"
#include "platform/webauth/sim_web_auth.h"
#include "tests/desktop/services_account/api_fixture.h"

namespace quorbel::test {

// An account on a virtual-time main loop, a real worker thread, an in-memory
// keychain, a simulated browser and the loopback server.
class AccountFixture : public ApiFixture {
 protected:
  AccountFixture() { makeAccount(Pkce::systemRandom()); }

  void makeAccount(Pkce::RandomSource random) {
    account.reset();
    account = std::make_unique<Account>(Account::Services{
        loop, worker, clock, keychain, client(), web, [this] { ++signedOutNotices; },
        std::move(random)});
  }

  // Starts an operation and runs the loop until its result is back.
  template <class T>
  Outcome<T> await(const std::function<void(Account::Done<T>)>& start) {
    std::optional<Outcome<T>> result;
    start([&](Outcome<T> outcome) { result = std::move(outcome); });
    EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); })) << "no result";
    if (!result) return Outcome<T>::failure(std::runtime_error("no result"));
    return *result;
  }
  Outcome<std::string> token() {
    return await<std::string>([this](auto done) { account->accessToken(std::move(done)); });
  }
  void signedInWith(const std::string& refresh, const std::string& email = "me@x.test") {
    keychain.set(refresh, "refresh");
    keychain.set(email, "email");
    bool loaded = false;
    account->loadStored([&] { loaded = true; });
    ASSERT_TRUE(loop.runUntil([&] { return loaded; }));
  }
  // Runs the loop until `count` requests wait inside the server.
  bool runUntilHeld(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      loop.runPending();
      if (server.waitForHeld(count, std::chrono::milliseconds(2))) return true;
    }
    return false;
  }
  std::optional<std::string> stored(const std::string& key) {
    return store->get(Keychain::service, key).value;
  }

  static AccountError::Kind kindOf(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const AccountError& e) {
      return e.kind();
    } catch (...) {
      ADD_FAILURE() << "not an AccountError";
      return AccountError::Kind::cancelled;
    }
  }
  static int statusOf(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const ApiError& e) {
      return e.status();
    } catch (...) {
      return -1;
    }
  }

  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  platform::MemoryKeychain* store = new platform::MemoryKeychain;
  Keychain keychain{std::unique_ptr<platform::KeychainStore>(store)};
  platform::SimWebAuth web{loop};
  platform::ThreadQueue worker{"account-test"};
  int signedOutNotices = 0;
  std::unique_ptr<Account> account;
};

// A token whose payload is `payload`, in the URL-safe alphabet without padding.
std::string tokenWithPayload(const std::string& payload);

}  // namespace quorbel::test
