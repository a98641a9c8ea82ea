#include "desktop/services/account.h"
#include "desktop/services/account_tasks.h"
#include "desktop/services/telemetry.h"

namespace quorbel {

void Account::dropPending() {
  applePending.set(std::nullopt);
  applePendingEmail.set("");
}

template <class T, class Call>
void Account::pendingCall(Call call, Done<T> done) {
  background<T>([api = services_.api, call = std::move(call)] { return call(api); },
                [this, done = std::move(done)](Outcome<T> reply) {
                  if (reply.ok()) {
                    done(std::move(reply));
                    return;
                  }
                  const auto error = reply.error();
                  ApplePendingFailure failure;
                  try {
                    std::rethrow_exception(error);
                  } catch (const ApiError& e) {
                    failure = ApplePendingFailure::from(e.status(), e.body());
                  } catch (...) {
                  }
                  std::string text;
                  withException(error, [&](const std::exception& e) { text = e.what(); });
                  Telemetry::warn("ручка выбора Apple отказала", "auth.apple_pending",
                                  std::nullopt,
                                  {{"исход", failure.description()}, {"ошибка", text}});
                  if (failure.kind != ApplePendingFailure::Kind::transient) dropPending();
                  done(Outcome<T>::failure(AccountError::oauth(failure.message())));
                });
}

void Account::loadApplePendingEmail(Done<void> done) {
  const auto pending = applePending.get();
  if (!pending) {
    done(Outcome<void>::success());
    return;
  }
  pendingCall<std::optional<std::string>>(
      [pending = *pending](const ApiClient& api) {
        return api.applePendingInfo(pending.code, pending.verifier);
      },
      [this, pending = *pending, done = std::move(done)](
          Outcome<std::optional<std::string>> reply) {
        if (!reply.ok()) {
          done(Outcome<void>::failure(reply.error()));
          return;
        }
        // A reply for a sign-up that was dropped or replaced meanwhile is stale.
        if (applePending.get() == pending) applePendingEmail.set(reply.get().value_or(""));
        done(Outcome<void>::success());
      });
}

void Account::createFromApplePending(Done<void> done) {
  const auto pending = applePending.get();
  if (!pending) {
    done(Outcome<void>::success());
    return;
  }
  pendingCall<TokenPair>(
      [pending = *pending](const ApiClient& api) {
        return api.applePendingCreate(pending.code, pending.verifier);
      },
      [this, done = std::move(done)](Outcome<TokenPair> reply) mutable {
        if (!reply.ok()) {
          done(Outcome<void>::failure(reply.error()));
          return;
        }
        dropPending();
        finishSocial(reply.get(), [done = std::move(done)](Outcome<void> finished) {
          if (finished.ok()) Telemetry::event("аккаунт создан через Apple", "auth.apple_created");
          done(std::move(finished));
        });
      });
}

void Account::declineApplePending(Done<void> done) {
  const auto pending = applePending.get();
  if (!pending) {
    done(Outcome<void>::success());
    return;
  }
  pendingCall<bool>(
      [pending = *pending](const ApiClient& api) {
        api.applePendingCancel(pending.code, pending.verifier);
        return true;
      },
      [this, done = std::move(done)](Outcome<bool> reply) {
        if (!reply.ok()) {
          done(Outcome<void>::failure(reply.error()));
          return;
        }
        dropPending();
        Telemetry::crumb("отказался создавать аккаунт через Apple", "auth");
        done(Outcome<void>::success());
      });
}

void Account::abandonApplePending() {
  const auto pending = applePending.get();
  if (!pending) return;
  dropPending();
  Telemetry::crumb("закрыл окно выбора Apple", "auth");
  background<bool>(
      [api = services_.api, pending = *pending] {
        api.applePendingCancel(pending.code, pending.verifier);
        return true;
      },
      [](Outcome<bool> reply) {
        if (reply.ok()) return;
        withException(reply.error(), [](const std::exception& e) {
          Telemetry::warn("не отменили ожидание Apple при закрытии окна", "auth.apple_abandon",
                          std::nullopt, {{"ошибка", e.what()}});
        });
      });
}

}  // namespace quorbel
