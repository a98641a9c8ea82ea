#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/detection/choice_record.h"
#include "desktop/services/api_client.h"
#include "desktop/services/api_types.h"
#include "desktop/services/outcome.h"
#include "desktop/services/published.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/scheduler.h"

namespace quorbel {

class Account;
class AppChoiceStore;

namespace platform {
class UserDefaults;
}

// Keeps this machine's record choices and the account's in step: 2 s after
// the user's choices stop changing, at every sign-in (and at start when
// already signed in), and every 900 s. Each run binds the store to the
// account its token belongs to, sends every choice in one request, takes the
// server's answer through the store's merge rule, and keeps the server's
// clock offset. A failed run changes nothing locally.
//
// Lives on the main loop; the request itself runs on the worker and its
// answer is posted back.
class ChoiceSync {
 public:
  // What a run needs of the signed-in account.
  class AccountPort {
   public:
    virtual ~AccountPort() = default;
    virtual Published<bool>& isLoggedIn() = 0;
    virtual void accessToken(std::function<void(Outcome<std::string>)> done) = 0;
    // The account signed in now, if the session knows it.
    virtual std::optional<std::string> accountID() const = 0;
  };
  static std::unique_ptr<AccountPort> portOf(Account& account);

  struct Services {
    platform::MainLoop& main;
    platform::Scheduler& worker;  // where the blocking request runs
    const platform::Clock& clock;
    AccountPort& account;
    AppChoiceStore& store;
    platform::UserDefaults& defaults;  // "choicesClockOffset"
    ApiClient api;
  };

  explicit ChoiceSync(Services services);
  ~ChoiceSync();
  ChoiceSync(const ChoiceSync&) = delete;
  ChoiceSync& operator=(const ChoiceSync&) = delete;

  // Subscribes to the store and the sign-in state and starts the timer. Once.
  void start();
  // A run now, or one more after the run in progress; nothing while signed out.
  void kick();

  // One entry of the server's answer, or nothing when it is unusable.
  static std::optional<ChoiceRecord> fromWire(const ChoiceWire& wire);
  static ChoiceWire toWire(const ChoiceRecord& record);

  int failures() const { return failures_; }
  bool running() const { return running_; }

 private:
  void runOnce(std::function<void()> done);
  void send(const std::string& token, const std::string& owner, std::function<void()> done);
  void finish(const std::string& owner, const std::vector<ChoiceRecord>& sent,
              const Outcome<ApiClient::ChoicesReply>& reply);
  void failed(const std::exception_ptr& error);

  Services services_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int localSubscription_ = 0;
  int loginSubscription_ = 0;
  bool lastLoggedIn_ = false;
  platform::TimerHandle debounce_;
  platform::TimerHandle timer_;
  bool started_ = false;
  bool running_ = false;
  bool again_ = false;
  int failures_ = 0;
  bool rejectionReported_ = false;
};

}  // namespace quorbel
